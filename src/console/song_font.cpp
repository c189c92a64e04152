#include "song_font.h"

#include <QFontDatabase>

namespace tvm {
namespace {

QStringList FindFallbacks() {
    // Song (Ming) faces first: the same style and close metrics; a Hei face last.
    const QStringList candidates = {
        QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL SungtiL GB"),
        QStringLiteral("Noto Serif CJK SC"), QStringLiteral("WenQuanYi Zen Hei")};
    const QStringList installed = QFontDatabase::families();
    QStringList found;
    if (installed.contains(QStringLiteral("SimSun"), Qt::CaseInsensitive)) {
        return found;
    }
    for (const QString& family : candidates) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            found.append(family);
        }
    }
    if (!found.isEmpty()) {
        QFont::insertSubstitutions(QStringLiteral("SimSun"), found);
        QFont::insertSubstitutions(QStringLiteral("宋体"), found);
    }
    return found;
}

}  // namespace

QStringList SongFallbacks() {
    static const QStringList fallbacks = FindFallbacks();
    return fallbacks;
}

QFont SongFont(double pointSize, bool bold) {
    SongFallbacks();
    QFont font(QStringLiteral("SimSun"));
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

}  // namespace tvm
