#include "clock.h"
#include "frm_main.h"
#include "message_boxes.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    return QApplication::exec();
}
