// cAutoComm: the automatic search for the port and PC-side baud rate at which a module
// answers. It borrows the window's connection and timer for the length of one search.
#ifndef TVM_AUTODETECT_CAUTOCOMM_H
#define TVM_AUTODETECT_CAUTOCOMM_H

#include "ccomm.h"
#include "clock.h"
#include "frame_codec.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <vector>

namespace tvm {

class cAutoComm : public QObject {
    Q_OBJECT
public:
    explicit cAutoComm(Clock& clock, QObject* parent = nullptr);
    ~cAutoComm() override;

    void InitComm(cComm* oFrmComm, GuiTimer* oFrmTimer, const ByteBuffer& arrSendBuff);
    void StartAutoDetect();

    std::int32_t ComPort() const { return ComPort_; }
    std::int32_t Baudrate() const;
    std::int32_t DetectState() const { return DetectState_; }
    const std::vector<std::int32_t>& BaudList() const { return BaudList_; }

    // Handlers of the borrowed objects; public so tests can drive them.
    void oTimer_Timer();
    void oComm_OnComm();
    void oComm_OnSend(const tvm::ByteBuffer& SendBytes);

signals:
    void RecvData(tvm::ByteBuffer& outData, bool& isContinue);
    void StartDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate);
    void EndDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate, bool isOK);
    void AllOK();

private:
    Clock& clock_;
    std::int32_t DetectState_ = 0;
    std::vector<std::int32_t> BaudList_;
    std::int32_t ComPort_ = 0;
    std::int32_t BaudIndex_ = -1;
    ByteBuffer ProbeData_;
    ByteBuffer RecvBytes_;
    bool ContinueFlag_ = false;
    QPointer<cComm> oComm_;
    QPointer<GuiTimer> oTimer_;
};

}  // namespace tvm

#endif  // TVM_AUTODETECT_CAUTOCOMM_H
