#ifndef MIRL_HOST_SUMMARYJSON_H
#define MIRL_HOST_SUMMARYJSON_H

// The JSON form of a scan, between the probe and the host and in the scan cache. Internal to
// the host-support library: JSON stays out of its installed headers.

#include <nlohmann/json.hpp>

#include <string>

#include "host/lib/PluginSummary.h"

namespace MirlHost {

// A LibraryInfo as JSON and back. Floats that are not finite are kept as the strings "nan",
// "inf" and "-inf". Reading checks every field's type and the limits of Limits.h, since the
// text comes from another process or a file: false, with the reason in `why`, for anything
// else.
nlohmann::json libraryInfoToJson(const LibraryInfo &info);
bool libraryInfoFromJson(const nlohmann::json &j, LibraryInfo &info, std::string &why);

} // namespace MirlHost

#endif
