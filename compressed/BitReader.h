// The bit reader of the movie model, under the name the frame-header code and its tests use.
#pragma once
#include "movie/BitReader.h"

using BitReader = CBitReader;
