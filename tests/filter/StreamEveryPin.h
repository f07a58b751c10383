// Streams every pin of a loaded filter into sinks of the graph host, to the
// end of the stream, and returns the samples each sink received.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"

inline std::vector<size_t> StreamEveryPin(CMovieSourceFilter* filter) {
  CGraphHost graph;
  EXPECT_EQ(graph.AddFilter(filter, u"source"), S_OK);
  std::vector<CSinkFilter*> sinks;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    auto* sink = new CSinkFilter();
    sinks.push_back(sink);
    EXPECT_EQ(graph.AddFilter(sink, u"sink"), S_OK);
    EXPECT_EQ(graph.Connect(filter->GetPin(i), sink->GetPin(0)), S_OK);
  }
  EXPECT_EQ(graph.Run(), S_OK);
  EXPECT_EQ(graph.WaitForEndOfStream(60000), S_OK);
  EXPECT_EQ(graph.Stop(), S_OK);
  std::vector<size_t> counts;
  for (CSinkFilter* sink : sinks) counts.push_back(sink->SampleCount());
  return counts;
}
