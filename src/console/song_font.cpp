#include "song_font.h"

#include <QFontDatabase>

namespace tvm {
namespace {

// Latin serifs with a plain "l" distinct from "1", best first. Liberation Serif has Times New
// Roman's widths, narrower than the Song faces' own Latin letters, so every caption that fits
// its control in the Song face still fits; DejaVu Serif is wider and only a last resort.
const QStringList& LatinCandidates() {
    static const QStringList candidates = {QStringLiteral("Liberation Serif"),
                                           QStringLiteral("DejaVu Serif")};
    return candidates;
}

QStringList Installed(const QStringList& candidates, const QStringList& installed) {
    QStringList found;
    for (const QString& family : candidates) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            found.append(family);
        }
    }
    return found;
}

QStringList FindFallbacks() {
    // Song (Ming) faces first: the same style and close metrics; a Hei face last.
    const QStringList songCandidates = {
        QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL SungtiL GB"),
        QStringLiteral("Noto Serif CJK SC"), QStringLiteral("WenQuanYi Zen Hei")};
    const QStringList installed = QFontDatabase::families();
    if (installed.contains(QStringLiteral("SimSun"), Qt::CaseInsensitive)) {
        return {};
    }
    QStringList found = Installed(songCandidates, installed);
    if (found.isEmpty()) {
        return found;
    }
    const QStringList latin = Installed(LatinCandidates(), installed);
    if (!latin.isEmpty()) {
        found.prepend(latin.first());
    }
    QFont::insertSubstitutions(QStringLiteral("SimSun"), found);
    QFont::insertSubstitutions(QStringLiteral("宋体"), found);
    return found;
}

}  // namespace

QStringList SongFallbacks() {
    static const QStringList fallbacks = FindFallbacks();
    return fallbacks;
}

QString SongLatinFace() {
    const QStringList fallbacks = SongFallbacks();
    if (!fallbacks.isEmpty() && LatinCandidates().contains(fallbacks.first())) {
        return fallbacks.first();
    }
    return {};
}

QFont SongFont(double pointSize, bool bold) {
    SongFallbacks();
    QFont font(QStringLiteral("SimSun"));
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

}  // namespace tvm
