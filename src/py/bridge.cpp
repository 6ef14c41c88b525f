#include "py/bridge.hpp"

#include "abort.hpp"
#include "py/exit_gate.hpp"
#include "py/panic.hpp"
#include "rt/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace kiv::python {
namespace {

// Python callables the bridge uses, fetched once and kept for the process (never released:
// that could only happen after the interpreter has gone).
struct Callables {
    PyObject* get_running_loop;
    PyObject* copy_context;
    PyObject* complete;  // complete(future, value, failed), run on the loop
};

py::object run_completion(py::handle future, py::handle value, bool failed) {
    if (future.attr("cancelled")().cast<bool>()) {
        return py::none();
    }
    future.attr(failed ? "set_exception" : "set_result")(value);
    return py::none();
}

const Callables& callables() {
    static const Callables c{
        py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr(),
        py::object(py::module_::import("contextvars").attr("copy_context")).release().ptr(),
        py::cpp_function(&run_completion, py::name("_kiv_canopen_complete")).release().ptr(),
    };
    return c;
}

// The cancellation side of one call. The signal is used on the body's strand only.
struct CancelState {
    explicit CancelState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool finished = false;  // on the strand: the body has completed; nothing left to cancel
};

// The Python side of one call: owned references, released under the lock, or leaked when the
// interpreter is going away.
struct Delivery {
    PyObject* loop;
    PyObject* future;
    PyObject* context;

    void release() {
        Py_XDECREF(loop);
        Py_XDECREF(future);
        Py_XDECREF(context);
        loop = future = context = nullptr;
    }
};

// One line: the exception's type and text, without the traceback.
void print_failure(const char* what, py::error_already_set& error) {
    std::string text;
    try {
        text = std::string(py::str(error.type().attr("__name__"))) + ": " +
               std::string(py::str(error.value()));
    } catch (py::error_already_set&) {
        text = "(an exception that cannot be shown)";
    }
    std::fprintf(stderr, "kiv_canopen: %s: %s\n", what, text.c_str());
    std::fflush(stderr);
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

// Under the lock, on the worker that ran the body.
void deliver_locked(Delivery& d, std::exception_ptr error, Outcome& outcome) {
    try {
        py::handle future(d.future);
        if (future.attr("cancelled")().cast<bool>()) {
            return;
        }
        bool failed = false;
        py::object value = outcome_object(error, outcome, failed);
        py::handle(d.loop).attr("call_soon_threadsafe")(py::handle(callables().complete), future,
                                                        value, failed,
                                                        py::arg("context") = py::handle(d.context));
    } catch (py::error_already_set& e) {
        print_failure("could not deliver a result to its event loop", e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiv_canopen: could not deliver a result: %s\n", e.what());
    }
}

void deliver(std::shared_ptr<Delivery> d, std::exception_ptr error, Outcome outcome) {
    if (!enter_python()) {
        return;  // the references are left behind on purpose: see Delivery
    }
    {
        py::gil_scoped_acquire gil;
        deliver_locked(*d, error, outcome);
        // The outcome may own Python-free C++ state only, but drop it here all the same.
        outcome = Outcome{};
        d->release();
    }
    leave_python();
}

// The future's done callback, on the loop's thread: a cancelled future cancels the body.
void on_future_done(const std::shared_ptr<CancelState>& state, py::handle future) {
    if (!future.attr("cancelled")().cast<bool>()) {
        return;
    }
    asio::post(state->strand, [state] {
        if (!state->finished) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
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

py::object future_into_py(Body body) {
    const Callables& c = callables();
    py::object loop = py::handle(c.get_running_loop)();
    py::object context = py::handle(c.copy_context)();
    py::object future = loop.attr("create_future")();

    auto state = std::make_shared<CancelState>(asio::make_strand(rt::executor()));
    future.attr("add_done_callback")(
        py::cpp_function([state](py::handle done) { on_future_done(state, done); },
                         py::name("_kiv_canopen_cancel")));

    auto delivery = std::make_shared<Delivery>(
        Delivery{loop.inc_ref().ptr(), future.inc_ref().ptr(), context.inc_ref().ptr()});
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       [state, delivery](std::exception_ptr error, Outcome outcome) mutable {
                           state->finished = true;
                           state->signal.slot().clear();
                           deliver(std::move(delivery), error, std::move(outcome));
                       }));
    return future;
}

}  // namespace kiv::python
