// Who makes this console: the company name in the splash banner and the web address shown
// in the splash link and (in capitals) in the main window's title.
#ifndef TVM_CONSOLE_MAKER_H
#define TVM_CONSOLE_MAKER_H

namespace tvm::maker {

inline constexpr char kCompanyName[] = "Example Sensor Works";
inline constexpr char kWebAddress[] = "www.example.com";
inline constexpr char kVersion[] = "V1.0";

}  // namespace tvm::maker

#endif  // TVM_CONSOLE_MAKER_H
