#include "listing.hpp"

namespace vqcli::listing {

std::string device_table(const std::vector<DeviceRecord>& records) {
    std::string table = "PORT\tUID\tNAME\tMODEL\tVERSION\n";
    for (const DeviceRecord& r : records) {
        table += r.port + '\t' + r.uid + '\t' + r.name + '\t' + r.model + '\t' + r.version + '\n';
    }
    return table;
}

}  // namespace vqcli::listing
