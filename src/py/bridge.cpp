#include "py/bridge.hpp"

#include "base/abort.hpp"
#include "py/loop_inbox.hpp"
#include "py/panic.hpp"
#include "rt/runtime.hpp"

#include <pybind11/eval.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kiv::python {
namespace {

// The bridge's Python half, compiled on the first call. Every crossing between the interpreter
// and C++ costs (on PyPy each one converts objects), so a call crosses once on the way in
// (new_call) and a whole batch of finished calls crosses once on the way out (take).
constexpr const char* kPythonHalf = R"(
import asyncio
import contextvars
import threading
import weakref

try:
    from __pypy__.thread import _signals_enter, _signals_exit
except ImportError:
    _signals_exit = None


def make_bridge(open_inbox, close_inbox, take, cancel):
    get_running_loop = asyncio.get_running_loop
    inboxes = weakref.WeakKeyDictionary()
    unreferenceable = {}  # loops that take no weak reference stay here

    def settle(future, failed, value):
        if future.cancelled():
            return
        try:
            if failed:
                future.set_exception(value)
            else:
                future.set_result(value)
        except Exception as error:
            future.get_loop().call_exception_handler({
                "message": "kiv_canopen: could not complete a future",
                "exception": error,
                "future": future,
            })

    def drain(number):
        calls = take(number)
        for i in range(0, len(calls), 3):
            settle(calls[i], calls[i + 1], calls[i + 2])

    # PyPy raises KeyboardInterrupt between any two steps of its pure-Python futures: one
    # raised after a future has its result but before the wake-up of the task awaiting it is
    # queued leaves that task asleep for good, and asyncio.run then waits for it for ever. So
    # on the thread that takes Ctrl-C, the batch is delivered with signals held back, and the
    # KeyboardInterrupt comes right after it.
    def drain_holding_signals(number):
        try:
            _signals_exit()
        except Exception:  # signals are held back already
            return drain(number)
        try:
            drain(number)
        finally:
            _signals_enter()

    def settle_soon(future, failed, value):
        future.get_loop().call_soon(settle, future, failed, value)

    def when_done(future):
        if future.cancelled():
            cancel(future)

    def inbox_of(loop):
        number, fd = open_inbox(loop)
        takes_ctrl_c = threading.current_thread() is threading.main_thread()
        reader = drain_holding_signals if _signals_exit and takes_ctrl_c else drain
        try:
            loop.add_reader(fd, reader, number)
        except BaseException:
            close_inbox(number)
            raise
        # The done callbacks of the loop's calls run in a context of their own, one per loop
        # (a context runs on one thread at a time), made once: they read nothing of the
        # caller's context, and a copy per call costs.
        inbox = (number, contextvars.Context())
        try:
            weakref.finalize(loop, close_inbox, number)
            inboxes[loop] = inbox
        except TypeError:
            unreferenceable[loop] = inbox
        return inbox

    def new_call():
        loop = get_running_loop()
        inbox = inboxes.get(loop) or unreferenceable.get(loop)
        if inbox is None:
            inbox = inbox_of(loop)
        future = loop.create_future()
        future.add_done_callback(when_done, context=inbox[1])
        return future, inbox[0]

    return new_call, settle_soon
)";

// The cancellation side of one call, used on the runtime's one worker only (rt/runtime.hpp):
// the body's handlers and the cancellation never run at the same time, without a strand.
struct CancelState {
    asio::cancellation_signal signal;
    bool finished = false;  // the body has completed; nothing left to cancel
};

// The calls in flight by their future: the future's done callback names its call by itself.
// A call holds a reference to its future until it is taken out of the inbox, so the pointer
// names no other object meanwhile.
class CallsInFlight {
  public:
    void add(PyObject* future, std::shared_ptr<CancelState> state) {
        std::lock_guard lock(mutex_);
        calls_.emplace(future, std::move(state));
    }

    void remove(PyObject* future) {
        std::lock_guard lock(mutex_);
        calls_.erase(future);
    }

    std::shared_ptr<CancelState> find(PyObject* future) {
        std::lock_guard lock(mutex_);
        auto found = calls_.find(future);
        return found == calls_.end() ? nullptr : found->second;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<PyObject*, std::shared_ptr<CancelState>> calls_;
};

CallsInFlight& calls_in_flight() {
    static auto* instance = new CallsInFlight();  // leaked: workers may finish calls at exit
    return *instance;
}

py::object outcome_object(std::exception_ptr error, Outcome& outcome, bool& failed) {
    if (error) {
        failed = true;
        try {
            std::rethrow_exception(error);
        } catch (const Abort& abort) {
            return task_aborted(abort.message());
        } catch (const std::exception& e) {
            return task_aborted(e.what());
        } catch (...) {
            return task_aborted("unknown exception");
        }
    }
    failed = outcome.failed;
    if (!outcome.make) {
        return py::none();
    }
    try {
        return outcome.make();
    } catch (py::error_already_set& e) {
        // A value that could not be made is delivered as that error.
        failed = true;
        return e.value();
    } catch (const std::exception& e) {
        // Anything else (out of memory) still resolves the future rather than leaving it pending.
        failed = true;
        return task_aborted(e.what());
    }
}

std::uint64_t number_of(PyObject* arg) {
    const unsigned long long number = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return number;
}

// The Python half's entries into C++. Each returns a new reference, or null with the error set.
template <typename Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// open_inbox(loop) -> (number, descriptor)
PyObject* open_inbox_entry(PyObject*, PyObject* loop) {
    return guarded([loop] {
        const std::uint64_t number = open_inbox(loop);
        return py::make_tuple(number, find_inbox(number)->descriptor()).release().ptr();
    });
}

PyObject* close_inbox_entry(PyObject*, PyObject* number) {
    return guarded([number] {
        close_inbox(number_of(number));
        return py::none().release().ptr();
    });
}

// take(number) -> [future, failed, value, future, failed, value, ...] for every finished call
PyObject* take_entry(PyObject*, PyObject* number) {
    return guarded([number] {
        auto inbox = find_inbox(number_of(number));
        auto calls = inbox ? inbox->take_all() : std::vector<FinishedCall>{};
        py::list taken(calls.size() * 3);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            FinishedCall& call = calls[i];
            bool failed = false;
            py::object value = outcome_object(call.error, call.outcome, failed);
            call.outcome = Outcome{};
            PyList_SET_ITEM(taken.ptr(), 3 * i, call.future);  // the call's reference moves
            PyList_SET_ITEM(taken.ptr(), 3 * i + 1, py::bool_(failed).release().ptr());
            PyList_SET_ITEM(taken.ptr(), 3 * i + 2, value.release().ptr());
        }
        return taken.release().ptr();
    });
}

// cancel(future): the future was cancelled; the body is cancelled at its next wait.
PyObject* cancel_entry(PyObject*, PyObject* future) {
    return guarded([future] {
        if (auto state = calls_in_flight().find(future)) {
            asio::post(rt::executor(), [state] {
                if (!state->finished) {
                    state->signal.emit(asio::cancellation_type::terminal);
                }
            });
        }
        return py::none().release().ptr();
    });
}

PyMethodDef g_open_inbox{"open_inbox", open_inbox_entry, METH_O, nullptr};
PyMethodDef g_close_inbox{"close_inbox", close_inbox_entry, METH_O, nullptr};
PyMethodDef g_take{"take", take_entry, METH_O, nullptr};
PyMethodDef g_cancel{"cancel", cancel_entry, METH_O, nullptr};

py::object entry(PyMethodDef& definition) {
    return py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definition, nullptr, nullptr));
}

// The Python half's two entries, made once and kept for the process.
struct PythonHalf {
    PyObject* new_call;     // new_call() -> (future, inbox number)
    PyObject* settle_soon;  // settle_soon(future, failed, value): completes it on its loop soon
};

const PythonHalf& python_half() {
    static const PythonHalf half = [] {
        py::dict scope;
        py::exec(kPythonHalf, scope);
        py::object make = scope["make_bridge"];
        py::tuple made =
            make(entry(g_open_inbox), entry(g_close_inbox), entry(g_take), entry(g_cancel));
        return PythonHalf{py::object(made[0]).release().ptr(), py::object(made[1]).release().ptr()};
    }();
    return half;
}

}  // namespace

Outcome Outcome::none() {
    return Outcome{};
}

Outcome Outcome::value(std::function<py::object()> make) {
    return Outcome{false, std::move(make)};
}

Outcome Outcome::error(std::function<py::object()> make) {
    return Outcome{true, std::move(make)};
}

struct Call::Parts {
    py::object future;
    std::shared_ptr<LoopInbox> inbox;
};

Call Call::begin() {
    auto made = py::reinterpret_steal<py::tuple>(PyObject_CallNoArgs(python_half().new_call));
    if (!made) {
        throw py::error_already_set();
    }
    std::shared_ptr<LoopInbox> inbox = find_inbox(number_of(py::object(made[1]).ptr()));
    return Call(std::make_shared<Parts>(Parts{made[0], std::move(inbox)}));
}

py::object Call::finish(Outcome outcome) && {
    // On the loop's own thread already: a callback on the loop, no inbox signal to wake it.
    bool failed = false;
    py::object value = outcome_object(nullptr, outcome, failed);
    PyObject* done =
        PyObject_CallFunctionObjArgs(python_half().settle_soon, parts_->future.ptr(),
                                     failed ? Py_True : Py_False, value.ptr(), nullptr);
    if (done == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(done);
    return std::move(parts_->future);
}

py::object Call::spawn(Body body) && {
    CallsInFlight& calls = calls_in_flight();
    auto state = std::make_shared<CancelState>();
    PyObject* held = parts_->future.inc_ref().ptr();  // given back by whoever takes the call
    calls.add(held, state);
    auto finished = [state, inbox = parts_->inbox, held, &calls](std::exception_ptr error,
                                                                 Outcome outcome) {
        state->finished = true;
        state->signal.slot().clear();
        calls.remove(held);
        inbox->push({held, error, std::move(outcome)});
    };
    asio::co_spawn(rt::executor(), std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(finished)));
    return std::move(parts_->future);
}

py::object future_into_py(Body body) {
    return Call::begin().spawn(std::move(body));
}

}  // namespace kiv::python
