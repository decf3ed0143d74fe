#pragma once

// Paths as the package code takes and gives them: UTF-8 text in manifests, messages and the
// history on every platform, converted only where a file is opened.

#include <filesystem>
#include <string>
#include <string_view>

namespace Tolvar::package {

/// A UTF-8 path (from a manifest or a command line) as the file system takes it.
inline std::filesystem::path fromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

/// A path as UTF-8 text, for messages and records.
inline std::string toUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

/// A path as messages show it, in single quotes.
inline std::string quotedPath(const std::filesystem::path& path) {
    std::string text(1, '\'');
    text += toUtf8(path);
    text += '\'';
    return text;
}

/// The folder of the user's configuration for the tool (trusted keys): `$XDG_CONFIG_HOME/tolvar`,
/// else `~/.config/tolvar`; `%APPDATA%\tolvar` on Windows. Throws package::Error when the
/// environment names no such folder.
std::filesystem::path configFolder();
/// The folder of the user's state for the tool (the history): `$XDG_STATE_HOME/tolvar`, else
/// `~/.local/state/tolvar`; `%LOCALAPPDATA%\tolvar` on Windows. Throws package::Error when the
/// environment names no such folder.
std::filesystem::path stateFolder();

}  // namespace Tolvar::package
