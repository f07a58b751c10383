#include "tools/ModuleClient.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/MovieErrors.h"
#include "parser/FourCC.h"
#include "platform/Formats.h"
#include "platform/GuidText.h"
#include "platform/Uuids.h"
#include "platform/WidePath.h"
#include "tools/Commands.h"
#include "tools/MovieOpener.h"

namespace {

constexpr char kModuleFileName[] = "MERLOX.ax";

// A pin's list of media types is short; a pin that offers more is not believed.
constexpr size_t kMaxMediaTypesPerPin = 256;
// Pins of one filter, likewise.
constexpr size_t kMaxPins = 64;

std::string WideToUtf8(const WCHAR* text, size_t capacity) {
  std::u16string copy;
  for (size_t i = 0; i < capacity && text[i]; ++i) copy.push_back(text[i]);
  return Utf16ToUtf8(copy.c_str());
}

// The folder of the running binary, with a trailing slash; empty when unknown.
std::string BinaryFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  std::string text(path, static_cast<size_t>(length));
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? "" : text.substr(0, slash + 1);
}

bool TraceEnabled() {
  const char* value = std::getenv("HALVANE_TRACE_MODULE");
  return value && *value;
}

// What a failed load means, in the user's words.
const char* LoadFailureMeaning(HRESULT hr) {
  switch (hr) {
    case E_MOVIE_QT_INIT: return "the movie toolbox could not be initialised";
    case E_MOVIE_QT_VERSION: return "the movie toolbox is too old";
    case E_MOVIE_QT_OPEN: return "the movie toolbox cannot open it as a movie";
    case E_MOVIE_DECODE: return "the movie cannot be decoded";
    default: return nullptr;
  }
}

}  // namespace

const char* HResultName(HRESULT hr) {
  struct Named {
    uint32_t value;
    const char* name;
  };
  static const Named kNames[] = {
      {0x00000000u, "S_OK"},
      {0x00000001u, "S_FALSE"},
      {0x80004001u, "E_NOTIMPL"},
      {0x80004002u, "E_NOINTERFACE"},
      {0x80004003u, "E_POINTER"},
      {0x80004004u, "E_ABORT"},
      {0x80004005u, "E_FAIL"},
      {0x8000FFFFu, "E_UNEXPECTED"},
      {0x8007000Eu, "E_OUTOFMEMORY"},
      {0x80070057u, "E_INVALIDARG"},
      {0x80070002u, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {0x80070003u, "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)"},
      {0x80070005u, "E_ACCESSDENIED"},
      {0x8007007Eu, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
      {0x80070070u, "HRESULT_FROM_WIN32(ERROR_DISK_FULL)"},
      {0x80040110u, "CLASS_E_NOAGGREGATION"},
      {0x80040111u, "CLASS_E_CLASSNOTAVAILABLE"},
      {0x00040103u, "VFW_S_NO_MORE_ITEMS"},
      {0x00040237u, "VFW_S_STATE_INTERMEDIATE"},
      {0x00040270u, "VFW_S_NO_STOP_TIME"},
      {0x80040200u, "VFW_E_INVALIDMEDIATYPE"},
      {0x80040203u, "VFW_E_ENUM_OUT_OF_SYNC"},
      {0x80040204u, "VFW_E_ALREADY_CONNECTED"},
      {0x80040205u, "VFW_E_FILTER_ACTIVE"},
      {0x80040206u, "VFW_E_NO_TYPES"},
      {0x80040207u, "VFW_E_NO_ACCEPTABLE_TYPES"},
      {0x80040208u, "VFW_E_INVALID_DIRECTION"},
      {0x80040209u, "VFW_E_NOT_CONNECTED"},
      {0x8004020Au, "VFW_E_NO_ALLOCATOR"},
      {0x8004020Bu, "VFW_E_RUNTIME_ERROR"},
      {0x8004020Cu, "VFW_E_BUFFER_NOTSET"},
      {0x8004020Du, "VFW_E_BUFFER_OVERFLOW"},
      {0x8004020Eu, "VFW_E_BADALIGN"},
      {0x8004020Fu, "VFW_E_ALREADY_COMMITTED"},
      {0x80040210u, "VFW_E_BUFFERS_OUTSTANDING"},
      {0x80040211u, "VFW_E_NOT_COMMITTED"},
      {0x80040212u, "VFW_E_SIZENOTSET"},
      {0x80040213u, "VFW_E_NO_CLOCK"},
      {0x80040214u, "VFW_E_NO_SINK"},
      {0x80040215u, "VFW_E_NO_INTERFACE"},
      {0x80040216u, "VFW_E_NOT_FOUND"},
      {0x80040217u, "VFW_E_CANNOT_CONNECT"},
      {0x80040224u, "VFW_E_NOT_STOPPED"},
      {0x80040227u, "VFW_E_WRONG_STATE"},
      {0x8004022Au, "VFW_E_TYPE_NOT_ACCEPTED"},
      {0x8004022Eu, "VFW_E_TIMEOUT"},
      {0x80040249u, "VFW_E_SAMPLE_TIME_NOT_SET"},
      {0x80040251u, "VFW_E_MEDIA_TIME_NOT_SET"},
      {0x80040252u, "VFW_E_NO_TIME_FORMAT_SET"},
      {0x80040266u, "VFW_E_NO_TRANSPORT"},
  };
  for (const Named& named : kNames) {
    if (named.value == static_cast<uint32_t>(hr)) return named.name;
  }
  return MovieHResultName(hr);
}

std::string HResultText(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(hr));
  const char* name = HResultName(hr);
  return name ? std::string(text) + " (" + name + ")" : std::string(text);
}

std::string HResultShortText(HRESULT hr) {
  if (const char* name = HResultName(hr)) return name;
  char text[32];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(hr));
  return text;
}

std::string FindModulePath(const std::string& option, std::string* origin) {
  if (!option.empty()) {
    *origin = "--module";
    return option;
  }
  const char* variable = std::getenv("HALVANE_MODULE");
  if (variable && *variable) {
    *origin = "HALVANE_MODULE";
    return variable;
  }
  *origin = "next to halvane";
  return BinaryFolder() + kModuleFileName;
}

bool TakeModuleOption(const std::vector<std::string_view>& args, size_t* i, std::string* module,
                      std::string* error) {
  const std::string_view arg = args[*i];
  if (arg == "--module") {
    if (*i + 1 == args.size() || args[*i + 1].empty()) {
      *error = "--module needs the path of MERLOX.ax";
      return true;
    }
    *module = std::string(args[++*i]);
    return true;
  }
  if (arg.substr(0, 9) == "--module=") {
    *module = std::string(arg.substr(9));
    if (module->empty()) *error = "--module needs the path of MERLOX.ax";
    return true;
  }
  return false;
}

bool TakeOptionValue(const std::vector<std::string_view>& args, size_t* i,
                     std::initializer_list<std::string_view> names, std::string* value, std::string* error) {
  const std::string_view arg = args[*i];
  for (const std::string_view name : names) {
    if (arg == name) {
      if (*i + 1 == args.size()) {
        *error = std::string(name) + " needs a value";
        return true;
      }
      *value = std::string(args[++*i]);
      return true;
    }
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
      *value = std::string(arg.substr(name.size() + 1));
      return true;
    }
  }
  return false;
}

bool ParseSeconds(std::string_view text, double* seconds) {
  if (text.empty() || text.size() > 32) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || end != copy.c_str() + copy.size() || !(value >= 0) || value > 3.6e9) return false;
  // Hexadecimal and "inf"/"nan" forms are not times.
  for (const char c : copy) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  *seconds = value;
  return true;
}

int CommandLineError(const std::string& message) {
  std::fprintf(stderr, "halvane: %s\n", message.c_str());
  PrintUsage(stderr);
  return kExitFailure;
}

// ---------------------------------------------------------------- media type names

bool SubtypeValue(const GUID& subtype, uint32_t* value) {
  static constexpr GUID kBase = GuidFromText("00000000-0000-0010-8000-00AA00389B71");
  if (subtype.Data2 != kBase.Data2 || subtype.Data3 != kBase.Data3 ||
      std::memcmp(subtype.Data4, kBase.Data4, sizeof kBase.Data4) != 0) {
    return false;
  }
  *value = subtype.Data1;
  return true;
}

std::string MediaGuidName(const GUID& guid) {
  struct Known {
    const GUID* guid;
    const char* name;
  };
  static const Known kKnown[] = {
      {&MEDIATYPE_Video, "MEDIATYPE_Video"},         {&MEDIATYPE_Audio, "MEDIATYPE_Audio"},
      {&MEDIATYPE_Stream, "MEDIATYPE_Stream"},       {&MEDIASUBTYPE_RGB24, "MEDIASUBTYPE_RGB24"},
      {&MEDIASUBTYPE_PCM, "MEDIASUBTYPE_PCM"},       {&FORMAT_VideoInfo, "FORMAT_VideoInfo"},
      {&FORMAT_VideoInfo2, "FORMAT_VideoInfo2"},     {&FORMAT_MPEG2Video, "FORMAT_MPEG2Video"},
      {&FORMAT_WaveFormatEx, "FORMAT_WaveFormatEx"}, {&FORMAT_None, "FORMAT_None"},
      {&GUID_NULL, "GUID_NULL"},
  };
  for (const Known& known : kKnown) {
    if (*known.guid == guid) return known.name;
  }
  uint32_t value = 0;
  if (SubtypeValue(guid, &value)) {
    char text[32];
    if (value < 0x10000) {
      std::snprintf(text, sizeof text, "tag 0x%04" PRIX32, value);
      return text;
    }
    return "'" + FourCCToString(value) + "'";
  }
  return "{" + GuidToString(guid) + "}";
}

// ---------------------------------------------------------------- the client

CModuleClient::~CModuleClient() { Unload(); }

void CModuleClient::Trace(const std::string& line) const {
  if (TraceEnabled()) std::fprintf(stderr, "halvane: module %s: %s\n", DisplayName(path_).c_str(), line.c_str());
}

bool CModuleClient::LoadModule(const std::string& path, std::string* error) {
  if (handle_) {
    *error = "a module is already loaded";
    return false;
  }
  // A bare name would send dlopen through the library search path: it names a file here.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "dlopen failed";
    return false;
  }
  auto symbol = [&](const char* name) -> void* {
    void* address = dlsym(handle, name);
    if (!address && error->empty()) *error = std::string("the module does not export ") + name;
    return address;
  };
  error->clear();
  canUnloadNow_ = reinterpret_cast<CanUnloadNowFn>(symbol("DllCanUnloadNow"));
  getClassObject_ = reinterpret_cast<GetClassObjectFn>(symbol("DllGetClassObject"));
  dllMain_ = reinterpret_cast<DllMainFn>(symbol("DllMain"));
  registerServer_ = reinterpret_cast<RegisterFn>(symbol("DllRegisterServer"));
  unregisterServer_ = reinterpret_cast<RegisterFn>(symbol("DllUnregisterServer"));
  if (!error->empty()) {
    dlclose(handle);
    canUnloadNow_ = nullptr;
    getClassObject_ = nullptr;
    dllMain_ = nullptr;
    registerServer_ = unregisterServer_ = nullptr;
    return false;
  }
  handle_ = handle;
  path_ = path;
  Trace("loaded");
  return true;
}

HRESULT CModuleClient::CreateFilter(std::string* error) {
  if (!handle_) {
    *error = "no module loaded";
    return E_UNEXPECTED;
  }
  ReleaseFilter();
  CComRef<IClassFactory> factory;
  HRESULT hr = getClassObject_(kMovieSourceClsid, IID_IClassFactory, reinterpret_cast<void**>(factory.Out()));
  if (FAILED(hr) || !factory) {
    *error = "DllGetClassObject returned " + HResultText(FAILED(hr) ? hr : E_POINTER);
    return FAILED(hr) ? hr : E_POINTER;
  }
  hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter_.Out()));
  if (FAILED(hr) || !filter_) {
    *error = "the class factory's CreateInstance returned " + HResultText(FAILED(hr) ? hr : E_POINTER);
    filter_.Reset();
    return FAILED(hr) ? hr : E_POINTER;
  }
  factory.Reset();
  hr = filter_->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(fileSource_.Out()));
  if (FAILED(hr) || !fileSource_) {
    *error = "the filter does not answer IFileSourceFilter: " + HResultText(FAILED(hr) ? hr : E_POINTER);
    ReleaseFilter();
    return FAILED(hr) ? hr : E_POINTER;
  }
  hr = filter_->QueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(streamInfo_.Out()));
  if (FAILED(hr) || !streamInfo_) {
    *error = "the filter does not answer IMovieStreamInfo: " + HResultText(FAILED(hr) ? hr : E_POINTER);
    ReleaseFilter();
    return FAILED(hr) ? hr : E_POINTER;
  }
  Trace("filter created");
  return S_OK;
}

HRESULT CModuleClient::LoadFile(const std::string& path) {
  if (!fileSource_) return E_UNEXPECTED;
  const std::u16string wide = Utf8ToUtf16(path);
  return fileSource_->Load(wide.c_str(), nullptr);
}

std::vector<FilterPin> CModuleClient::GetPins() const {
  std::vector<FilterPin> pins;
  if (!filter_) return pins;
  CComRef<IEnumPins> pinEnum;
  if (FAILED(filter_->EnumPins(pinEnum.Out())) || !pinEnum) return pins;
  IPin* pin = nullptr;
  while (pins.size() < kMaxPins && pinEnum->Next(1, &pin, nullptr) == S_OK && pin) {
    FilterPin entry;
    entry.pin = CComRef<IPin>(pin);
    PIN_INFO info{};
    if (SUCCEEDED(pin->QueryPinInfo(&info))) {
      entry.name = WideToUtf8(info.achName, MAX_PIN_NAME);
      if (info.pFilter) info.pFilter->Release();
    }
    pins.push_back(std::move(entry));
    pin = nullptr;
  }
  return pins;
}

FilterFacts CModuleClient::CollectFacts() const {
  FilterFacts facts;
  facts.modulePath = path_;
  if (!streamInfo_) return facts;
  facts.audioResult = streamInfo_->GetAudioStreamInfo(&facts.audio);
  facts.videoResult = streamInfo_->GetVideoStreamInfo(&facts.video);
  facts.movieResult = streamInfo_->GetMovieInfo(&facts.movie);
  facts.pins = CollectPins();
  return facts;
}

std::vector<PinFacts> CModuleClient::CollectPins() const {
  std::vector<PinFacts> pins;
  for (FilterPin& pin : GetPins()) {
    PinFacts pinFacts;
    pinFacts.name = pin.name;
    CComRef<IEnumMediaTypes> types;
    pinFacts.enumResult = pin.pin->EnumMediaTypes(types.Out());
    if (SUCCEEDED(pinFacts.enumResult) && types) {
      AM_MEDIA_TYPE* type = nullptr;
      while (pinFacts.mediaTypes.size() < kMaxMediaTypesPerPin && types->Next(1, &type, nullptr) == S_OK && type) {
        MediaTypeFacts t;
        t.major = type->majortype;
        t.subtype = type->subtype;
        t.format = type->formattype;
        t.fixedSizeSamples = type->bFixedSizeSamples != FALSE;
        t.temporalCompression = type->bTemporalCompression != FALSE;
        t.sampleSize = type->lSampleSize;
        if (type->pbFormat && type->cbFormat) t.block.assign(type->pbFormat, type->pbFormat + type->cbFormat);
        DeleteMediaType(type);
        type = nullptr;
        pinFacts.mediaTypes.push_back(std::move(t));
      }
    }
    pins.push_back(std::move(pinFacts));
  }
  return pins;
}

HRESULT CModuleClient::RegisterServer() { return registerServer_ ? registerServer_() : E_UNEXPECTED; }
HRESULT CModuleClient::UnregisterServer() { return unregisterServer_ ? unregisterServer_() : E_UNEXPECTED; }

void CModuleClient::ReleaseFilter() {
  const bool had = static_cast<bool>(filter_);
  streamInfo_.Reset();
  fileSource_.Reset();
  filter_.Reset();
  if (had) Trace("filter released");
}

HRESULT CModuleClient::Unload() {
  ReleaseFilter();
  if (!handle_) return S_OK;
  const HRESULT hr = canUnloadNow_();
  Trace("DllCanUnloadNow " + HResultShortText(hr));
  if (hr != S_OK) {
    std::fprintf(stderr, "halvane: warning: module %s: DllCanUnloadNow answered %s with every reference released; it stays loaded\n",
                 DisplayName(path_).c_str(), HResultText(hr).c_str());
    return hr;
  }
  canUnloadNow_ = nullptr;
  getClassObject_ = nullptr;
  dllMain_ = nullptr;
  registerServer_ = unregisterServer_ = nullptr;
  const int closed = dlclose(handle_);
  handle_ = nullptr;
  Trace(closed == 0 ? "unloaded" : "dlclose failed");
  return hr;
}

bool OpenMovieThroughModule(CModuleClient* client, const std::string& moduleOption, const std::string& file,
                            std::string* reason) {
  std::string origin;
  const std::string modulePath = FindModulePath(moduleOption, &origin);
  std::string error;
  if (!client->LoadModule(modulePath, &error)) {
    *reason = "cannot load the filter module " + modulePath + " (" + origin + "): " + error;
    return false;
  }
  HRESULT hr = client->CreateFilter(&error);
  if (FAILED(hr)) {
    *reason = "the module " + modulePath + " cannot create the filter: " + error;
    return false;
  }
  hr = client->LoadFile(file);
  if (FAILED(hr)) {
    const char* meaning = LoadFailureMeaning(hr);
    *reason = std::string(meaning ? meaning : "the filter cannot load it") + ": IFileSourceFilter::Load returned " +
              HResultText(hr);
    return false;
  }
  return true;
}

bool OpenThroughModule(CModuleClient* client, const std::string& moduleOption, const std::string& file) {
  std::string reason;
  if (OpenMovieThroughModule(client, moduleOption, file, &reason)) return true;
  ReportFileError(file, reason);
  return false;
}

// ---------------------------------------------------------------- format blocks

namespace {

template <class T>
T ReadAt(const std::vector<uint8_t>& block, size_t offset) {
  T value{};
  if (offset + sizeof value <= block.size()) std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

FormatField Number(const char* key, int64_t value) {
  FormatField field;
  field.key = key;
  field.number = value;
  return field;
}

FormatField Text(const char* key, std::string value) {
  FormatField field;
  field.key = key;
  field.isText = true;
  field.text = std::move(value);
  return field;
}

// A biCompression value: a FourCC as its characters, BI_RGB and other small values as numbers.
FormatField Compression(uint32_t value) {
  if (value >= 0x10000) return Text("compression", FourCCToString(value));
  return Number("compression", value);
}

void BitmapFields(const std::vector<uint8_t>& block, size_t at, std::vector<FormatField>* fields) {
  fields->push_back(Number("width", ReadAt<int32_t>(block, at + 4)));
  fields->push_back(Number("height", ReadAt<int32_t>(block, at + 8)));
  fields->push_back(Number("bit_count", ReadAt<uint16_t>(block, at + 14)));
  fields->push_back(Compression(ReadAt<uint32_t>(block, at + 16)));
  fields->push_back(Number("image_size", ReadAt<uint32_t>(block, at + 20)));
}

}  // namespace

std::vector<FormatField> DescribeFormatBlock(const MediaTypeFacts& type) {
  std::vector<FormatField> fields;
  const std::vector<uint8_t>& block = type.block;
  constexpr size_t kVideoInfo = sizeof(VIDEOINFOHEADER);
  constexpr size_t kMpeg2VideoInfo = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  if (type.format == FORMAT_VideoInfo && block.size() >= kVideoInfo) {
    BitmapFields(block, offsetof(VIDEOINFOHEADER, bmiHeader), &fields);
    fields.push_back(Number("bit_rate", ReadAt<uint32_t>(block, offsetof(VIDEOINFOHEADER, dwBitRate))));
    fields.push_back(Number("avg_time_per_frame", ReadAt<int64_t>(block, offsetof(VIDEOINFOHEADER, AvgTimePerFrame))));
    fields.push_back(Number("extra_size", static_cast<int64_t>(block.size() - kVideoInfo)));
  } else if (type.format == FORMAT_MPEG2Video && block.size() >= kMpeg2VideoInfo) {
    BitmapFields(block, offsetof(MPEG2VIDEOINFO, hdr.bmiHeader), &fields);
    fields.push_back(Number("bit_rate", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, hdr.dwBitRate))));
    fields.push_back(
        Number("avg_time_per_frame", ReadAt<int64_t>(block, offsetof(MPEG2VIDEOINFO, hdr.AvgTimePerFrame))));
    fields.push_back(Number("aspect_x", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, hdr.dwPictAspectRatioX))));
    fields.push_back(Number("aspect_y", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, hdr.dwPictAspectRatioY))));
    fields.push_back(Number("profile", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, dwProfile))));
    fields.push_back(Number("level", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, dwLevel))));
    fields.push_back(Number("flags", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, dwFlags))));
    fields.push_back(
        Number("sequence_header_size", ReadAt<uint32_t>(block, offsetof(MPEG2VIDEOINFO, cbSequenceHeader))));
  } else if (type.format == FORMAT_WaveFormatEx && block.size() >= sizeof(WAVEFORMATEX)) {
    fields.push_back(Number("format_tag", ReadAt<uint16_t>(block, offsetof(WAVEFORMATEX, wFormatTag))));
    fields.push_back(Number("channels", ReadAt<uint16_t>(block, offsetof(WAVEFORMATEX, nChannels))));
    fields.push_back(Number("samples_per_sec", ReadAt<uint32_t>(block, offsetof(WAVEFORMATEX, nSamplesPerSec))));
    fields.push_back(Number("avg_bytes_per_sec", ReadAt<uint32_t>(block, offsetof(WAVEFORMATEX, nAvgBytesPerSec))));
    fields.push_back(Number("block_align", ReadAt<uint16_t>(block, offsetof(WAVEFORMATEX, nBlockAlign))));
    fields.push_back(Number("bits_per_sample", ReadAt<uint16_t>(block, offsetof(WAVEFORMATEX, wBitsPerSample))));
    fields.push_back(Number("extra_size", ReadAt<uint16_t>(block, offsetof(WAVEFORMATEX, cbSize))));
  }
  return fields;
}
