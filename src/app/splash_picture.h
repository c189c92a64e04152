// The splash's background picture, drawn in code: 800 x 641 pixels.
#ifndef TVM_APP_SPLASH_PICTURE_H
#define TVM_APP_SPLASH_PICTURE_H

#include <QPixmap>

namespace tvm {

inline constexpr int kSplashPictureWidth = 800;
inline constexpr int kSplashPictureHeight = 641;

QPixmap DrawSplashPicture();

}  // namespace tvm

#endif  // TVM_APP_SPLASH_PICTURE_H
