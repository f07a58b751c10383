// The movie files in use in this process: one model per file. Whoever asks
// for a file that someone still holds a model of, unchanged on disk since it
// was parsed (the same size, modification and change times, and on POSIX
// the same device and inode), is given that model; otherwise the file is
// parsed again, and the new model is the one handed out from then on. The
// filter and the toolbox it drives thus share one parse of the movie, and so
// do two filters on one file.
//
// The table keeps weak references only: a model goes when its last holder
// lets it go. A model handed out here is used from several threads at once
// (the compressed pins, the toolbox's decoding, the stream information), so
// its lookups may not depend on a caller's lock.
//
// Locking strategy: one table lock, held only to find or record an entry;
// each path has a lock of its own that is held while that path is parsed, so
// that two threads that open one file at once parse it once and files that
// differ are parsed at the same time.
#pragma once
#include <cstdint>
#include <memory>

#include "movie/MovieFile.h"

// path: zero-terminated UTF-16. The file's model, or null with status negative
// when it holds no movie or could not be opened (status as CMovieFile gives
// it). A file that fails is not remembered: the next open tries it again.
std::shared_ptr<CMovieFile> OpenSharedMovieFile(const char16_t* path, int32_t* status);
