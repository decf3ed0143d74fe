#include "package/PdGuard.h"

#include <cstdio>

namespace Tolvar::package {

namespace {

std::string versionText(uint16_t version) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", version);
    return text;
}

}  // namespace

PdDecision decidePdUpdate(uint16_t running, uint16_t offered, bool allowOlder, bool allowReinstall) {
    const std::string from = versionText(running);
    const std::string to = versionText(offered);
    if (offered == running) {
        if (!allowReinstall) return {PdStep::Skip, "the PD device already runs " + to + "; --allow-reinstall to flash it again"};
        return {PdStep::Update, "flashing " + to + " again over the same version (--allow-reinstall)"};
    }
    if (offered < running) {
        if (!allowOlder) {
            return {PdStep::Refuse, "the PD device runs " + from + ", newer than the file's " + to +
                                        "; --allow-older to install the older firmware"};
        }
        return {PdStep::Update, "installing the older " + to + " over " + from + " (--allow-older)"};
    }
    return {PdStep::Update, from + " -> " + to};
}

}  // namespace Tolvar::package
