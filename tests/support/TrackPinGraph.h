// A graph of one compressed pin over one track of a movie file (the first
// unless told), connected to a sink: the set-up of the tests that stream one
// stored track.
//
//   test_support::TrackPinGraph graph(file.WidePath(), /*keepData=*/true);
//   ASSERT_TRUE(graph.connected);
//   graph.host.Run(); ... graph.sink->Samples() ...
#pragma once

#include <cstdint>
#include <string>

#include "compressed/CompressedStreamPin.h"
#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"

namespace test_support {

struct TrackPinGraph {
  explicit TrackPinGraph(const std::u16string& path, bool keepData = false, uint32_t trackIndex = 0) {
    int32_t status = -1;
    source = new CTrackSource(path.c_str(), &status);
    if (host.AddFilter(source, nullptr) != S_OK) return;
    HRESULT hr = E_FAIL;
    pin = source->AddTrackPin(trackIndex, &hr);
    if (pin == nullptr) return;
    sink = new CSinkFilter;
    sink->SetKeepData(keepData);
    if (host.AddFilter(sink, nullptr) != S_OK) return;
    connected = host.Connect(pin, sink->GetPin(0)) == S_OK;
  }

  CGraphHost host;  // holds the source and the sink
  CTrackSource* source = nullptr;
  CCompressedStreamPin* pin = nullptr;
  CSinkFilter* sink = nullptr;
  bool connected = false;  // the source, its pin and the sink are in place and connected
};

}  // namespace test_support
