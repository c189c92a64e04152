// The one seam through which the console shows modal message boxes, so tests can see them
// without a modal loop.
#ifndef TVM_CONSOLE_MESSAGE_BOXES_H
#define TVM_CONSOLE_MESSAGE_BOXES_H

#include <QString>

class QWidget;

namespace tvm {

enum class MsgIcon { None, Information };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Shows a modal box with an OK button and returns when it is closed.
    virtual void Show(QWidget* owner, const QString& text, const QString& title, MsgIcon icon) = 0;
};

// QMessageBox, application-modal.
class ModalMessageBoxes final : public MessageBoxes {
public:
    void Show(QWidget* owner, const QString& text, const QString& title, MsgIcon icon) override;
};

}  // namespace tvm

#endif  // TVM_CONSOLE_MESSAGE_BOXES_H
