#include "network_session.h"

namespace tvm::cli {

void NoteNetworkLine(const std::vector<std::string>& given, const std::string& url) {
    static bool said = false;
    if (given.empty() || said) {
        return;
    }
    said = true;
    std::string names;
    for (std::size_t i = 0; i < given.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
    }
    Error(names + (given.size() == 1 ? " does" : " do") + " not apply to " + url +
          ": the gateway sets the line");
}

void ConfigureNetworkLink(net::NetPComm& pcomm, Link& link, const CommonOptions& options) {
    if (pcomm.Target().framing == net::Framing::Mbap && options.Echo() == device::EchoMode::Auto) {
        link.Echo().SetMode(device::EchoMode::Off);
    }
    if (options.verbose) {
        pcomm.SetLog([](const std::string& line) { Note(line); });
    }
}

}  // namespace tvm::cli
