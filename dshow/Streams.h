// The DirectShow base classes in one include.
#pragma once

#include "dshow/Allocator.h"
#include "dshow/BaseFilter.h"
#include "dshow/BasePin.h"
#include "dshow/ComBase.h"
#include "dshow/DShow.h"
#include "dshow/Enumerators.h"
#include "dshow/InputPin.h"
#include "dshow/MediaSample.h"
#include "dshow/MediaType.h"
#include "dshow/OutputPin.h"
#include "dshow/Renderer.h"
#include "dshow/Source.h"
#include "dshow/SourceSeeking.h"
#include "dshow/WxUtil.h"
