// The largest photo the uploader takes: a file over it is recorded as rejected by the scan and never
// read for a storage upload.
#pragma once

#include <cstdint>

namespace zu {

inline constexpr std::int64_t kMaxPhotoBytes = 26'214'400;  // 25 MiB

}  // namespace zu
