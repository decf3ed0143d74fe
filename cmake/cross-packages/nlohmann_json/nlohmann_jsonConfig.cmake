# nlohmann-json (header-only, Debian nlohmann-json3-dev) for cross builds.
include(${CMAKE_CURRENT_LIST_DIR}/../HeaderOnlyPackage.cmake)
tolvar_header_only_package(nlohmann_json::nlohmann_json nlohmann json.hpp)
set(nlohmann_json_FOUND TRUE)
