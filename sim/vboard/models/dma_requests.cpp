#include "models/dma_requests.h"

#include "models/dma.h"

namespace vboard {

void DmaRequestRouter::connect(const std::array<Dma*, 2>& controllers,
                               const std::function<DmaRequester*(std::string_view)>& unit) {
  controllers_ = controllers;
  links_.clear();
  for (const DmaRoute& r : kDmaRoutes)
    if (DmaRequester* u = unit(r.unit); u != nullptr)
      links_.push_back({u, r.line, controllers[r.controller - 1], r.stream, r.channel});
  for (const Link& l : links_) {
    l.unit->raise_dma = [this, u = l.unit](unsigned line, Cycles when) { raise(u, line, when); };
    l.unit->withdraw_dma = [this, u = l.unit](unsigned line) { withdraw(u, line); };
    l.unit->sync_dma = [this](Cycles when) {
      for (Dma* d : controllers_) d->advance(when);
    };
  }
  for (Dma* d : controllers) {
    d->request_line = [this, d](unsigned stream, unsigned channel) {
      for (const Link& l : links_)
        if (l.dma == d && l.stream == stream && l.channel == channel &&
            ((l.unit->dma_levels() >> l.line) & 1U) != 0)
          return true;
      return false;
    };
    d->acknowledge = [this, d](unsigned stream, unsigned channel, bool last) {
      acknowledged(d, stream, channel, last);
    };
  }
}

void DmaRequestRouter::raise(const DmaRequester* unit, unsigned line, Cycles when) const {
  for (const Link& l : links_)
    if (l.unit == unit && l.line == line) l.dma->raise(l.stream, l.channel, when);
}

void DmaRequestRouter::withdraw(const DmaRequester* unit, unsigned line) const {
  for (const Link& l : links_)
    if (l.unit == unit && l.line == line) l.dma->release(l.stream, l.channel);
}

// The acknowledge goes to every request on the stream's channel, and each
// one released is released on all its streams.
void DmaRequestRouter::acknowledged(const Dma* dma, unsigned stream, unsigned channel,
                                    bool last) const {
  for (const Link& l : links_) {
    if (l.dma != dma || l.stream != stream || l.channel != channel) continue;
    for (const Link& other : links_)
      if (other.unit == l.unit && other.line == l.line)
        other.dma->release(other.stream, other.channel);
    l.unit->dma_acknowledged(l.line, last);
  }
}

}  // namespace vboard
