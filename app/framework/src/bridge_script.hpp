// The page side of IPC, injected at document start into the top frame of
// the application's own pages only.
#pragma once

namespace mivo_shell {

// Defines window.__MIVO__ = { invoke, listen, unlisten, convertFileSrc } and
// the dispatcher that delivers application events (window.__MIVO_DISPATCH__).
extern const char kBridgeScript[];

// How long an event may wait for others to share its script: about one frame.
inline constexpr unsigned kEventBatchMs = 16;
// The least time between two scripts. Each script costs the page a parse and
// a pass of its stores whatever it carries; hundreds of downloads reporting
// progress would otherwise send one a frame.
inline constexpr unsigned kEventScriptGapMs = 33;

// The JavaScript call that delivers one event; both arguments are JSON texts.
inline constexpr char kDispatchCall[] = "window.__MIVO_DISPATCH__ && window.__MIVO_DISPATCH__({}, {});";

}  // namespace mivo_shell
