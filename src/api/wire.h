// The pure halves of the connector calls and of the storage form: reading a reply's payload and writing
// the texts of a form part, with no network involved. The calls in api.h use these; so do the fuzzers.
// A payload comes from parse_bounded_json (common/bounded_json.h): the readers copy and walk it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"

namespace zu {

// The payload of "/connect" as a LinkInfo; Http {"Could not connect.", 500} without a non-empty string
// at "code" of "event".
ApiResult<LinkInfo> read_link_info(const nlohmann::json& payload);
// The payload of "/connect/upload-urls" as exactly `expected` targets in the reply's order; Http
// {"Could not start the upload.", 500} when malformed, of another count, or when two targets share a
// zorbet_uuid.
ApiResult<std::vector<UploadTarget>> read_upload_targets(const nlohmann::json& payload, std::size_t expected);
// The payload of "/connect/upload-complete": its "missing" ids, or none when that is not a list of strings.
std::vector<std::string> read_missing(const nlohmann::json& payload);

// A part's name or file name as written inside its quoted Content-Disposition parameter: '"' and every
// control character but TAB percent-encoded (as browsers do for '"', CR and LF), all else unchanged.
std::string form_header_param(const std::string& text);
// A form field's value as its part's content: a string without quotes, anything else as compact JSON.
std::string form_field_text(const nlohmann::json& value);

}  // namespace zu
