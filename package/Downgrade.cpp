/*
 * Orders version texts and finds the last successful install on a board in a history of one JSON
 * record per line. A version is split into its leading dotted numbers and the text after them; the
 * numbers decide first, the text only when they tie. The history is read from front to back, with
 * a cheap text search ahead of the JSON parser, and a later match replaces an earlier one. The two
 * jobs do not call each other, and neither keeps state between calls.
 */
#include "package/Downgrade.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/Error.h"
#include "package/Paths.h"

namespace Tolvar::package {

namespace {

using nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

/// Two runs of digits as the numbers they spell, however long.
std::weak_ordering compareNumbers(std::string_view a, std::string_view b) {
    // For a run of zeros the search finds nothing, and the min() turns that into removing them
    // all: "0" and "000" both become empty and compare equal.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // With leading zeros gone, the longer run is the larger number: "010" becomes "10" and beats
    // "9". Nothing is converted to an integer, so no length can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

/// Text, character by character, with runs of digits compared as numbers.
std::weak_ordering compareText(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const size_t endA = std::min(a.find_first_not_of("0123456789", i), a.size());
            const size_t endB = std::min(b.find_first_not_of("0123456789", j), b.size());
            // Makes "rc2" come before "rc10", where a comparison by character would put '1' ahead
            // of '2'.
            const auto order = compareNumbers(a.substr(i, endA - i), b.substr(j, endB - j));
            if (order != 0) return order;
            i = endA;
            j = endB;
            continue;
        }
        // Compared as unsigned so that bytes above 0x7F sort after ASCII whether or not char is
        // signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one text is used up here, so the one with characters left is the greater: "rc"
    // comes before "rc1".
    return a.size() - i <=> b.size() - j;
}

// Views into the version passed to parts(), which must outlive this.
struct Parts {
    std::vector<std::string_view> numbers;  // "2", "1", "0" of "2.1.0-rc1"
    std::string_view text;                  // "-rc1"
};

Parts parts(std::string_view version) {
    Parts result;
    size_t at = 0;
    while (at < version.size() && isDigit(version[at])) {
        const size_t end = std::min(version.find_first_not_of("0123456789", at), version.size());
        result.numbers.push_back(version.substr(at, end - at));
        at = end;
        // A dot is taken only when a digit follows, so "1.x" gives the number "1" and the text
        // ".x". A version that starts with a letter has no numbers and is all text.
        if (at + 1 >= version.size() || version[at] != '.' || !isDigit(version[at + 1])) break;
        ++at;
    }
    result.text = version.substr(at);
    return result;
}

/// The text of `key` in `object`, empty when it is not text.
std::string text(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// Whether `record` ends an install on the board `hwId` that succeeded and names its package.
bool endsInstall(const json& record, std::string_view hwId) {
    if (!record.is_object() || text(record, "command") != "install") return false;
    // Lines without "record" were written before start lines were: they are end lines.
    const auto kind = record.find("record");
    if (kind != record.end() && !kind->is_null() && *kind != "end") return false;
    const auto code = record.find("exit_code");
    // A missing or non-integer exit code counts as no success.
    if (code == record.end() || !code->is_number_integer() || code->get<int64_t>() != 0) return false;
    const auto hub = record.find("hub");
    const auto package = record.find("package");
    return hub != record.end() && hub->is_object() && sameIgnoringCase(text(*hub, "hw_id"), hwId) &&
           package != record.end() && package->is_object() && !text(*package, "version").empty();
}

}  // namespace

// The order is weak: "1.0" and "1.0.0" are equivalent though their texts differ, because a missing
// number counts as 0.
std::weak_ordering compareVersions(std::string_view a, std::string_view b) {
    const Parts first = parts(a);
    const Parts second = parts(b);
    for (size_t i = 0; i < std::max(first.numbers.size(), second.numbers.size()); ++i) {
        const std::string_view x = i < first.numbers.size() ? first.numbers[i] : "0";
        const std::string_view y = i < second.numbers.size() ? second.numbers[i] : "0";
        if (const auto order = compareNumbers(x, y); order != 0) return order;
    }
    // A release (no text) comes after its pre-releases ('-') and before anything else.
    if (first.text.empty() && !second.text.empty()) {
        // So "1.0" is greater than "1.0-rc1" but less than "1.0+2".
        return second.text.front() == '-' ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    if (!first.text.empty() && second.text.empty()) {
        return first.text.front() == '-' ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return compareText(first.text, second.text);
}

std::optional<Installed> lastInstalled(const std::filesystem::path& log, std::string_view hwId) {
    std::error_code error;
    // No history file means no known install, which is not an error; a file that is there but
    // cannot be opened is.
    if (!std::filesystem::exists(log, error)) return std::nullopt;
    std::ifstream in(log, std::ios::binary);
    if (!in) {
        throw Error("cannot read the history '" + toUtf8(log) + "' to learn what the board has installed; check its "
                    "permissions");
    }
    // Only a line that holds the identifier as the history writes it is parsed: on a line's
    // history most lines are other boards'.
    const std::string dumped = json(std::string(hwId)).dump(-1, ' ', false, json::error_handler_t::replace);
    // Drops the quotes that dump() puts around the text but keeps its escapes, to match the raw
    // line.
    const std::string_view needle = std::string_view(dumped).substr(1, dumped.size() - 2);
    const auto equal = [](char x, char y) { return lower(x) == lower(y); };
    std::optional<Installed> last;
    std::string line;
    while (std::getline(in, line)) {
        // Only a prefilter: the identifier may stand elsewhere in the line, so endsInstall() still
        // checks the hub's own field.
        if (std::search(line.begin(), line.end(), needle.begin(), needle.end(), equal) == line.end()) continue;
        // With exceptions off, a broken line gives a discarded value, which is no object, and
        // endsInstall() turns it down.
        const json record = json::parse(line, nullptr, false);
        if (!endsInstall(record, hwId)) continue;
        // The position in the file decides which install is last, not the "end" text. Indexing the
        // const record needs "package" to exist, which endsInstall() has established.
        last = Installed{text(record["package"], "name"), text(record["package"], "version"), text(record, "end")};
    }
    // getline() stops the same way at the end and on a read error; without this check, an install
    // from a half-read history could pass for the last.
    if (in.bad()) throw Error("cannot read the history '" + toUtf8(log) + "': it could not be read to its end");
    return last;
}

}  // namespace Tolvar::package
