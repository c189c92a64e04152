#include "message_boxes.h"

#include <QMessageBox>

namespace tvm {

void ModalMessageBoxes::Show(QWidget* owner, const QString& text, const QString& title,
                             MsgIcon icon) {
    QMessageBox box(icon == MsgIcon::Information ? QMessageBox::Information : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok, owner);
    box.exec();
}

}  // namespace tvm
