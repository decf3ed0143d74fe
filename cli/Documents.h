#pragma once

// The JSON Schemas of the documents the tool writes (docs/schema/, installed in
// share/tolvar/schema/): every document names the $id of its schema in its "schema" key. The
// number at the end is the document's version. It changes when a key is renamed or removed or
// its meaning changes, not when a key is added: a reader ignores the keys it does not know.

namespace Tolvar::cli {

/// A command's --json document, and the last line of --events and of a station's --json.
inline constexpr const char* kReportSchema = "urn:tolvar:schema:report:1";
/// The --json document of `tolvar devices`.
inline constexpr const char* kDevicesSchema = "urn:tolvar:schema:devices:1";
/// Every other line of --events and of a station's --json (and of the dashboard's /events).
inline constexpr const char* kEventSchema = "urn:tolvar:schema:event:1";
/// What `tolvar station --report FILE` writes.
inline constexpr const char* kStationReportSchema = "urn:tolvar:schema:station-report:1";

}  // namespace Tolvar::cli
