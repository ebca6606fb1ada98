/*
 * Builds the list table as one string: a fixed TAB-separated header, then each record's five
 * fields in header order, passed through text::printable only when terminal is set.
 */
#include "listing.hpp"

#include "text.hpp"

namespace vqcli::listing {

std::string device_table(const std::vector<DeviceRecord>& records, bool terminal) {
    const auto field = [terminal](const std::string& s) {
        return terminal ? text::printable(s) : s;
    };
    std::string table = "PORT\tUID\tNAME\tMODEL\tVERSION\n";
    for (const DeviceRecord& r : records) {
        table += field(r.port) + '\t' + field(r.uid) + '\t' + field(r.name) + '\t' +
                 field(r.model) + '\t' + field(r.version) + '\n';
    }
    return table;
}

}  // namespace vqcli::listing
