#pragma once
// tarvell::gui: a small UI-framework layer over Qt 6 (QtGui, QtSvg).
//
// Shape. Immediate mode: a view's `render(Window&, Cx<View>&)` builds the
// whole element tree from its state on every render; what must survive
// between renders (hover, clicks in flight, springs, scroll offsets of
// unhandled scroll boxes) is element state keyed by the element's id path
// from the root, so "md-inline" 3 in two different rows are different ids.
// A frame is: render (only when notified) -> resolve (parents, id paths,
// inherited text style) -> layout (flex subset, springs, scroll) ->
// prepaint (hitboxes in paint order, clips, focus nodes) -> paint (QPainter)
// -> end of frame (untouched state dropped). Hover changes and running
// animations lay out and paint the kept tree again without a render.
//
// Entities (app.h). `App::new_entity<T>` gives a strong `Entity<T>`;
// `update(app, fn(T&, Cx<T>&))` is exclusive (a re-entrant update asserts).
// `cx.emit(E)` queues the event; it reaches subscribers after the outermost
// update returned, each in a fresh update of the subscriber. `cx.notify()`
// asks every window that rendered the entity for a frame.
//
// Executor (executor.h). `UiExecutor` runs posted work (thread-safe post) and
// a timer heap on an injected `Clock`: `SteadyClock` in production, driven by
// `QtExecutorDriver` (one precise QTimer for the nearest deadline), or
// `ManualClock` in tests, which call `run_ready()` / `App::run_until_idle()`.
// `Task<T>` is the coroutine type; `spawn` returns a `TaskHandle`, and
// dropping the handle cancels the task: its frame is destroyed at once, and
// completions that arrive later are dropped. Awaiters: `timer(d)`,
// `background(pool, f)` and `on_runtime(asio_executor, awaitable)`, which
// runs an Asio awaitable on the runtime, resumes on the UI thread and
// cancels the Asio operation when the UI task is dropped.
//
// Events (window.h). Mouse events go against the last frame's hitboxes. The
// hovered set at a point is every hitbox under it from the top down to the
// first occluding one, inclusive, so an occluding child hides its ancestors.
// Dispatch runs a capture pass in paint order and a bubble pass in reverse;
// `stop_propagation()` ends it. A click is a press and a release over the
// same element; the click count (1, 2, 3...) is the layer's own. Keys go
// along the path from the element tracking the focused handle to the root:
// framework bindings first (matched against the key contexts on the path),
// then key-down listeners (capture, bubble), then an unconsumed printable
// key is typed into the registered input handler. A modifier pressed alone
// yields only a modifiers change, and keystrokes name the key, not the
// character: Shift+1 is "shift-1".
//
// Text (text.h). QTextLayout shapes; offsets are UTF-8 bytes, UTF-16 only at
// the input-method boundary (input_handler.h). The layer paints run
// backgrounds and 1 px underlines itself. `FakeTextSystem` gives fixed
// advances for deterministic tests.
//
// Painting (paint.h). Per-corner radii clamped to half the shorter side,
// borders as the outer shape minus the inner one, CSS-angle gradients,
// cached blurred shadows, rounded clips, tinted SVG masks, images decoded
// lazily under an allocation limit (image.h). No raster is allocated from an
// element's size alone.
//
// The layer is general: no theme, keymap, markdown or launcher drawing. It
// links Qt and Asio only.
#include "gui/app.h"
#include "gui/element.h"
#include "gui/events.h"
#include "gui/executor.h"
#include "gui/file_preview.h"
#include "gui/geometry.h"
#include "gui/host.h"
#include "gui/image.h"
#include "gui/input_handler.h"
#include "gui/keys.h"
#include "gui/layout.h"
#include "gui/paint.h"
#include "gui/path_prompt.h"
#include "gui/text.h"
#include "gui/window.h"
