// The tool as a client of the filter module MERLOX.ax: it loads the module,
// takes its five entry points, creates the source filter through
// DllGetClassObject and the class factory, loads a movie through
// IFileSourceFilter and reaches the pins and IMovieStreamInfo as any
// application would. Nothing of the filter is linked into the tool.
//
// Where the module is found: the --module option, else the environment
// variable HALVANE_MODULE, else MERLOX.ax in the folder of the halvane binary.
//
// With HALVANE_TRACE_MODULE set (not empty), the client writes one line per
// step of the module's life to stderr: loaded, filter created and released,
// DllCanUnloadNow's answer and the unload.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dshow/Streams.h"
#include "filter/MovieStreamInfo.h"

// The name of an HRESULT the filter, COM or DirectShow returns ("S_OK",
// "E_MOVIE_QT_OPEN", "VFW_E_NOT_CONNECTED", ...); null when it has none here.
const char* HResultName(HRESULT hr);
// "0x80050002 (E_MOVIE_QT_OPEN)", or the number alone when it has no name.
std::string HResultText(HRESULT hr);
// The name when there is one, else the number: for JSON.
std::string HResultShortText(HRESULT hr);

// The module to load: the option's value when given, else HALVANE_MODULE, else
// next to the running binary. *origin tells which ("--module", "HALVANE_MODULE",
// "next to halvane").
std::string FindModulePath(const std::string& option, std::string* origin);

// Takes "--module PATH" or "--module=PATH" at args[*i]; true when it was that
// option (then *i is moved past its value). A missing value sets *error.
bool TakeModuleOption(const std::vector<std::string_view>& args, size_t* i, std::string* module,
                      std::string* error);

// Takes an option with a value at args[*i]: "NAME VALUE" or "NAME=VALUE" for
// each of the names given (such as "-o" and "--output"). True when args[*i]
// was that option; then *i is moved past its value, or *error says that the
// value is missing.
bool TakeOptionValue(const std::vector<std::string_view>& args, size_t* i,
                     std::initializer_list<std::string_view> names, std::string* value, std::string* error);
// A time in seconds as given on the command line ("12", "1.5"): finite, not
// negative, at most a million hours.
bool ParseSeconds(std::string_view text, double* seconds);

// "halvane: MESSAGE" and the usage on stderr; returns the exit status for it.
int CommandLineError(const std::string& message);

// Holds a reference for its scope.
template <class T>
class CComRef {
 public:
  CComRef() = default;
  explicit CComRef(T* adopted) : object_(adopted) {}  // takes over a reference already held
  ~CComRef() { Reset(); }
  CComRef(const CComRef&) = delete;
  CComRef& operator=(const CComRef&) = delete;
  CComRef(CComRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  CComRef& operator=(CComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  void Reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }
  T** Out() {
    Reset();
    return &object_;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// One media type of a pin, as the tool reports it.
struct MediaTypeFacts {
  GUID major{};
  GUID subtype{};
  GUID format{};
  bool fixedSizeSamples = false;
  bool temporalCompression = false;
  uint32_t sampleSize = 0;
  std::vector<uint8_t> block;  // the format block
};

struct PinFacts {
  std::string name;  // UTF-8
  std::vector<MediaTypeFacts> mediaTypes;
  HRESULT enumResult = S_OK;  // of EnumMediaTypes
};

// What the filter reports of a loaded movie.
struct FilterFacts {
  std::string modulePath;
  HRESULT audioResult = E_FAIL, videoResult = E_FAIL, movieResult = E_FAIL;
  AudioStreamInfo audio{};
  VideoStreamInfo video{};
  MovieInfo movie{};
  std::vector<PinFacts> pins;  // after the load: the decoded pins
  // After CreateCompressedPins(TRUE, TRUE), when asked for.
  bool compressedAsked = false;
  HRESULT compressedResult = E_FAIL;
  std::vector<PinFacts> compressedPins;
};

// Readable names of media type GUIDs: a known name ("MEDIATYPE_Video",
// "FORMAT_WaveFormatEx"), the FourCC of a FourCC subtype ("'avc1'"), the tag of
// a wave format subtype ("tag 0x00FF"), else the GUID in braces.
std::string MediaGuidName(const GUID& guid);
// The FourCC or wave format tag a subtype is built from; false for other GUIDs.
bool SubtypeValue(const GUID& subtype, uint32_t* value);

// One field of a format block as the tool reports it: a number or a text.
struct FormatField {
  std::string key;  // snake_case, as in the JSON report
  bool isText = false;
  int64_t number = 0;
  std::string text;
};
// The main fields of a VIDEOINFOHEADER, MPEG2VIDEOINFO or WAVEFORMATEX block
// (by the format type, when the block is long enough for it); empty otherwise.
std::vector<FormatField> DescribeFormatBlock(const MediaTypeFacts& type);

// A pin of the filter with a reference.
struct FilterPin {
  CComRef<IPin> pin;
  std::string name;  // UTF-8
};

class CModuleClient {
 public:
  CModuleClient() = default;
  // Releases what is held, then unloads the module (Unload).
  ~CModuleClient();
  CModuleClient(const CModuleClient&) = delete;
  CModuleClient& operator=(const CModuleClient&) = delete;

  // dlopen and dlsym of the five entry points. False with *error set.
  bool LoadModule(const std::string& path, std::string* error);
  const std::string& GetModulePath() const { return path_; }

  // DllGetClassObject, CreateInstance(IID_IBaseFilter) and the two interfaces.
  // On failure *error names the step; the HRESULT is returned.
  HRESULT CreateFilter(std::string* error);
  // IFileSourceFilter::Load of the UTF-8 path (converted to UTF-16).
  HRESULT LoadFile(const std::string& path);

  IBaseFilter* Filter() const { return filter_.get(); }
  IFileSourceFilter* GetFileSource() const { return fileSource_.get(); }
  IMovieStreamInfo* GetStreamInfo() const { return streamInfo_.get(); }

  // The filter's pins in its order, each with a reference.
  std::vector<FilterPin> GetPins() const;
  // The records, the pins and their media types.
  FilterFacts CollectFacts() const;
  // The pins and their media types.
  std::vector<PinFacts> CollectPins() const;

  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // Releases the filter and its interfaces (pins handed out must be released first).
  void ReleaseFilter();
  // Releases the filter, asks DllCanUnloadNow and unloads the module when it
  // answers S_OK; else the module stays loaded and a warning goes to stderr.
  // Returns DllCanUnloadNow's answer (S_OK when nothing was loaded).
  HRESULT Unload();

 private:
  using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
  using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using RegisterFn = HRESULT(STDAPICALLTYPE*)();
  using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

  void Trace(const std::string& line) const;

  void* handle_ = nullptr;
  std::string path_;
  CanUnloadNowFn canUnloadNow_ = nullptr;
  GetClassObjectFn getClassObject_ = nullptr;
  DllMainFn dllMain_ = nullptr;
  RegisterFn registerServer_ = nullptr;
  RegisterFn unregisterServer_ = nullptr;

  CComRef<IBaseFilter> filter_;
  CComRef<IFileSourceFilter> fileSource_;
  CComRef<IMovieStreamInfo> streamInfo_;
};

// The usual opening of a movie through the module for a command: finds and
// loads the module, creates the filter and loads FILE. False on failure, with
// the reason (naming the module or the HRESULT).
bool OpenMovieThroughModule(CModuleClient* client, const std::string& moduleOption, const std::string& file,
                            std::string* reason);
// The same, writing one line that names the file and the reason to stderr.
bool OpenThroughModule(CModuleClient* client, const std::string& moduleOption, const std::string& file);

// The class the module serves.
inline constexpr CLSID kMovieSourceClsid = GuidFromText("B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2");
