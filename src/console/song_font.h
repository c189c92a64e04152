// The console's typeface: SimSun ("宋体") at a given point size. Where SimSun is not
// installed, an installed Song face stands in (Debian: fonts-arphic-uming), else a Hei face
// (fonts-wqy-zenhei), registered once as font substitutions for both names.
#ifndef TVM_CONSOLE_SONG_FONT_H
#define TVM_CONSOLE_SONG_FONT_H

#include <QFont>
#include <QStringList>

namespace tvm {

// SimSun at pointSize (points at 96 dpi: 9 pt = 12 px).
QFont SongFont(double pointSize, bool bold = false);

// The installed families that stand in for SimSun, best first; empty when SimSun itself is
// installed or no candidate is.
QStringList SongFallbacks();

}  // namespace tvm

#endif  // TVM_CONSOLE_SONG_FONT_H
