// The decompressed stream of a profile archive as tarfile reads it, counted
// as it is decompressed: past its limit a read fails, so a small archive
// that unpacks to terabytes stops at the limit, and nothing large is ever
// held. While tarfile reads a member's header, a tighter limit holds, since
// tarfile keeps an extended header whole in memory.
#pragma once

#include "native/py/module.hpp"

#include <cstdint>

namespace vault::archive {

extern const py::layer stream_layer;

// A file-like object whose read(size) reads `source` (the gzip stream).
py::ref counted_stream(py::handle source, std::uint64_t limit);

// Between these two, reads count against the header limit as well.
void begin_header(py::handle stream);
void end_header(py::handle stream);

// What stopped the stream, if a limit did: nullptr, or the reason.
const char* limit_passed(py::handle stream);

// Reads the rest of the stream to its end, so that the gzip trailer (CRC
// and length) is checked.
void drain(py::handle stream);

}  // namespace vault::archive
