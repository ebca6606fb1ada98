/*
 * Compares two names piece by piece. Where both have a digit at the current place, the two whole
 * digit runs are compared by numeric value while still held as text, so no run is too long to
 * compare. Elsewhere the characters are compared one by one. When one name ends first, the name
 * with fewer characters left sorts first, and a full tie falls back to plain string order, so
 * "a01" and "a1" still get a fixed order ("a01" first).
 */
#include "natural_order.hpp"

#include <cctype>

namespace serial {

namespace {
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && is_digit(a[ei]))
                ++ei;
            while (ej < b.size() && is_digit(b[ej]))
                ++ej;
            // Compare the runs as numbers without converting: skip leading zeros, then length.
            std::string_view na = a.substr(i, ei - i);
            std::string_view nb = b.substr(j, ej - j);
            // Stripping stops at one digit, so a run of zeros such as "000" stays "0" and still
            // compares equal to "0".
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            // After the zeros are gone, a longer run is the larger number: for "ttyACM2" against
            // "ttyACM10", "2" has length 1 and "10" has length 2, so the answer is true.
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;
}

}  // namespace serial
