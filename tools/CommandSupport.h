// Pieces the commands that stream a movie through a pin share: the reference
// holder, the walk over a command line, the graph of one pin and one sink, and
// the run of that graph to the end of the stream.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/GraphHost.h"
#include "host/SinkFilter.h"

// Holds one reference to a COM object for the scope.
template <class T>
class CHeld {
 public:
  explicit CHeld(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  ~CHeld() {
    if (object_) object_->Release();
  }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  T* object_;
};

// "0x80050002": the number alone.
std::string HResultHex(HRESULT hr);

// Returned by a command line's option handler to go on with the next argument.
constexpr int kNextArgument = -1;

// Walks args[1..]: the operands (and every argument after "--") go to *files;
// every option goes to option(&i), which may take the arguments after it by
// moving i, and returns kNextArgument or the exit status to stop with.
// kNextArgument when the walk ended.
int WalkCommandLine(const std::vector<std::string_view>& args, std::vector<std::string_view>* files,
                    const std::function<int(size_t* i)>& option);

// The one FILE of a command into *file; else the status of the command line
// error ("CMD needs a FILE", "CMD takes one FILE, not N").
int TakeOneFile(const std::vector<std::string_view>& files, const std::string& command, std::string* file);

// Adds source and sink to host and connects pin to the sink's input. False
// with *error set when a step fails; pinName names the pin in the message
// ("the video pin").
bool ConnectToSink(CGraphHost* host, IBaseFilter* source, IPin* pin, CSinkFilter* sink, HRESULT sinkStatus,
                   LPCWSTR sinkName, const std::string& pinName, std::string* error);

struct StreamToEndOptions {
  // What the stall message says did not arrive ("nothing", "no sample").
  const char* missing = "nothing";
  // Whether an error event that ended the stream fails the run.
  bool errorEvents = true;
};

// Runs the graph until the sink has seen the end of the stream; gives up when
// no sample arrives for kStallMilliseconds. *error says why on failure.
constexpr DWORD kStallMilliseconds = 60000;
HRESULT StreamToEnd(CGraphHost* host, CSinkFilter* sink, std::string* error,
                    const StreamToEndOptions& options = StreamToEndOptions());

// Why the movie toolbox gave no movie for a file, from the status it returned.
std::string ToolboxOpenFailure(HRESULT hr);

class CDecodedSource;
// The movie at path (UTF-8) opened over the FFmpeg toolbox, as a new source
// filter not yet referenced; null, with the error reported, when it does not open.
CDecodedSource* OpenDecodedSource(const std::string& path);
