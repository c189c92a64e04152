// A write failure on any file system, for root too: the process's file size limit lowered
// for the life of the object. Writing past it fails with EFBIG ("File too large") instead of
// raising SIGXFSZ.
#ifndef TVM_TESTS_TREND_FILE_SIZE_LIMIT_H
#define TVM_TESTS_TREND_FILE_SIZE_LIMIT_H

#include <sys/resource.h>

#include <csignal>

namespace tvm::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
    bool ok_ = false;
};

}  // namespace tvm::test

#endif  // TVM_TESTS_TREND_FILE_SIZE_LIMIT_H
