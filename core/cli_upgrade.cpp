#include "cli.hpp"

namespace vqcli {

int _run_upgrade(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
    err << "错误：upgrade 尚未实现" << std::endl;
    return 2;
}

}  // namespace vqcli
