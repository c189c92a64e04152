// The console's typeface: SimSun ("宋体") at a given point size. Where SimSun is not
// installed, an installed Song face stands in (Debian: fonts-arphic-uming), else a Hei face
// (fonts-wqy-zenhei), registered once as font substitutions for both names. The stand-in
// faces' Latin letters are not SimSun's ("l" looks like "1"), so a Latin serif comes first in
// the substitutions (Debian: fonts-liberation2): Qt draws each character in the first family
// that has it, the Latin serif the Latin letters, digits and punctuation, the Song face the
// Chinese. The font's family() stays "SimSun" either way.
#ifndef TVM_CONSOLE_SONG_FONT_H
#define TVM_CONSOLE_SONG_FONT_H

#include <QFont>
#include <QStringList>

namespace tvm {

// SimSun at pointSize (points at 96 dpi: 9 pt = 12 px).
QFont SongFont(double pointSize, bool bold = false);

// The installed families that stand in for SimSun, in the order Qt tries them per character:
// the Latin serif (when installed), then the Song or Hei faces, best first. Empty when SimSun
// itself is installed or no Song or Hei face is.
QStringList SongFallbacks();

// The Latin serif among SongFallbacks(), or "" when there is none.
QString SongLatinFace();

}  // namespace tvm

#endif  // TVM_CONSOLE_SONG_FONT_H
