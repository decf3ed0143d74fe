# CLI11 (header-only, Debian libcli11-dev) for cross builds.
include(${CMAKE_CURRENT_LIST_DIR}/../HeaderOnlyPackage.cmake)
tolvar_header_only_package(CLI11::CLI11 CLI CLI.hpp)
set(CLI11_FOUND TRUE)
