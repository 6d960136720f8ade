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
  for (auto& c : on_)
    for (auto& at : c) at.clear();
  for (const Link& l : links_)
    on_[l.dma == controllers[0] ? 0 : 1][8 * l.stream + l.channel].push_back(&l);
  for (std::size_t c = 0; c < controllers.size(); ++c) {
    // Looked at as the controller looks at a ready stream: the few links of
    // its channel only.
    controllers[c]->request_line = [this, c](unsigned stream, unsigned channel) {
      for (const Link* l : on_[c][8 * stream + channel])
        if (((l->unit->dma_levels() >> l->line) & 1U) != 0) return true;
      return false;
    };
    controllers[c]->acknowledge = [this, c](unsigned stream, unsigned channel, bool last) {
      acknowledged(on_[c][8 * stream + channel], last);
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
void DmaRequestRouter::acknowledged(const std::vector<const Link*>& on_channel, bool last) const {
  for (const Link* l : on_channel) {
    withdraw(l->unit, l->line);
    l->unit->dma_acknowledged(l->line, last);
  }
}

}  // namespace vboard
