#include "py/bridge.hpp"

#include "base/abort.hpp"
#include "py/exit_gate.hpp"
#include "py/panic.hpp"
#include "rt/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::python {
namespace {

// Python objects the bridge uses on every call, made once and kept for the process (never
// released: that could only happen after the interpreter has gone). Methods are called through
// interned names, not looked up by text on every call: on PyPy each crossing into the
// interpreter is costly.
struct Callables {
    PyObject* get_running_loop;
    PyObject* copy_context;
    PyObject* complete;  // complete(future, value, failed), run on the loop
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* call_soon_threadsafe;
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* context;
};

const Callables& callables();

PyObject* checked(PyObject* result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return result;
}

// future.cancelled(): 1 or 0, or -1 with the Python error set.
int is_cancelled(PyObject* future) {
    PyObject* answer = PyObject_CallMethodObjArgs(future, callables().cancelled, nullptr);
    if (answer == nullptr) {
        return -1;
    }
    const int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    return truth;
}

bool cancelled(PyObject* future) {
    const int truth = is_cancelled(future);
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

// target.name(*args, context=context)
py::object call_in_context(PyObject* target, PyObject* name, std::initializer_list<PyObject*> args,
                           PyObject* context) {
    auto method = py::reinterpret_steal<py::object>(checked(PyObject_GetAttr(target, name)));
    py::tuple positional(args.size());
    std::size_t i = 0;
    for (PyObject* arg : args) {
        PyTuple_SET_ITEM(positional.ptr(), i++, py::handle(arg).inc_ref().ptr());
    }
    py::dict keywords;
    if (PyDict_SetItem(keywords.ptr(), callables().context, context) != 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(
        checked(PyObject_Call(method.ptr(), positional.ptr(), keywords.ptr())));
}

// Runs on the loop: sets the outcome unless the future was cancelled in between.
PyObject* run_completion(PyObject*, PyObject* args) {
    PyObject* future = nullptr;
    PyObject* value = nullptr;
    PyObject* failed = nullptr;
    if (!PyArg_UnpackTuple(args, "_kiv_canopen_complete", 3, 3, &future, &value, &failed)) {
        return nullptr;
    }
    const int skip = is_cancelled(future);
    if (skip != 0) {
        return skip < 0 ? nullptr : py::none().release().ptr();
    }
    PyObject* method = failed == Py_True ? callables().set_exception : callables().set_result;
    PyObject* done = PyObject_CallMethodObjArgs(future, method, value, nullptr);
    if (done == nullptr) {
        return nullptr;
    }
    Py_DECREF(done);
    return py::none().release().ptr();
}

PyMethodDef g_complete_def{"_kiv_canopen_complete", run_completion, METH_VARARGS, nullptr};

PyObject* interned(const char* text) {
    return checked(PyUnicode_InternFromString(text));
}

const Callables& callables() {
    static const Callables c{
        py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr(),
        py::object(py::module_::import("contextvars").attr("copy_context")).release().ptr(),
        checked(PyCFunction_NewEx(&g_complete_def, nullptr, nullptr)),
        interned("create_future"),
        interned("add_done_callback"),
        interned("call_soon_threadsafe"),
        interned("cancelled"),
        interned("set_result"),
        interned("set_exception"),
        interned("context"),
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

// Under the lock, on the delivery thread.
void deliver_locked(Delivery& d, std::exception_ptr error, Outcome& outcome) {
    try {
        if (cancelled(d.future)) {
            return;
        }
        bool failed = false;
        py::object value = outcome_object(error, outcome, failed);
        call_in_context(d.loop, callables().call_soon_threadsafe,
                        {callables().complete, d.future, value.ptr(), failed ? Py_True : Py_False},
                        d.context);
    } catch (py::error_already_set& e) {
        print_failure("could not deliver a result to its event loop", e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiv_canopen: could not deliver a result: %s\n", e.what());
    }
}

struct Completion {
    std::shared_ptr<Delivery> delivery;
    std::exception_ptr error;
    Outcome outcome;
};

// The interpreter lock, taken with the delivery thread's own thread state, made on first use
// and kept: making and deleting one per delivery costs system calls every time.
class InterpreterLock {
  public:
    InterpreterLock() {
        static PyThreadState* state = nullptr;
        if (state == nullptr) {
            PyGILState_Ensure();
            state = PyThreadState_Get();
        } else {
            PyEval_RestoreThread(state);
        }
    }
    ~InterpreterLock() { PyEval_SaveThread(); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;
};

// The one thread that takes the interpreter lock for deliveries. The runtime's worker only
// queues them here: waiting for the lock (Python may hold it for long) must never hold up the
// tasks, their timers or their sockets. Deliveries that queue up meanwhile go out in one go.
class DeliveryThread {
  public:
    static DeliveryThread& instance() {
        static auto* thread = new DeliveryThread();  // leaked: it may run while the process exits
        return *thread;
    }

    void push(Completion completion) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(completion));
        }
        changed_.notify_one();
    }

  private:
    DeliveryThread() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::vector<Completion> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                batch.swap(queue_);
            }
            deliver(batch);
            batch.clear();
        }
    }

    void deliver(std::vector<Completion>& batch) {
        if (!enter_python()) {
            return;  // the references are left behind on purpose: see Delivery
        }
        {
            InterpreterLock lock;
            for (Completion& c : batch) {
                deliver_locked(*c.delivery, c.error, c.outcome);
                // The outcome may own Python-free C++ state only, but drop it here all the same.
                c.outcome = Outcome{};
                c.delivery->release();
            }
        }
        leave_python();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> queue_;
};

// The future's done callback, on the loop's thread: a cancelled future cancels the body. Its
// `self` is a capsule holding the call's cancel state.
PyObject* on_future_done(PyObject* self, PyObject* future) {
    const int was_cancelled = is_cancelled(future);
    if (was_cancelled <= 0) {
        return was_cancelled < 0 ? nullptr : py::none().release().ptr();
    }
    auto state = *static_cast<std::shared_ptr<CancelState>*>(PyCapsule_GetPointer(self, nullptr));
    asio::post(state->strand, [state] {
        if (!state->finished) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
    return py::none().release().ptr();
}

PyMethodDef g_cancel_def{"_kiv_canopen_cancel", on_future_done, METH_O, nullptr};

py::object cancel_callback(std::shared_ptr<CancelState> state) {
    auto* held = new std::shared_ptr<CancelState>(std::move(state));
    PyObject* capsule = PyCapsule_New(held, nullptr, [](PyObject* c) {
        delete static_cast<std::shared_ptr<CancelState>*>(PyCapsule_GetPointer(c, nullptr));
    });
    if (capsule == nullptr) {
        delete held;
        throw py::error_already_set();
    }
    auto owned = py::reinterpret_steal<py::object>(capsule);
    return py::reinterpret_steal<py::object>(
        checked(PyCFunction_NewEx(&g_cancel_def, owned.ptr(), nullptr)));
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
    auto loop = py::reinterpret_steal<py::object>(checked(PyObject_CallNoArgs(c.get_running_loop)));
    auto context = py::reinterpret_steal<py::object>(checked(PyObject_CallNoArgs(c.copy_context)));
    auto future = py::reinterpret_steal<py::object>(
        checked(PyObject_CallMethodObjArgs(loop.ptr(), c.create_future, nullptr)));

    auto state = std::make_shared<CancelState>(asio::make_strand(rt::executor()));
    call_in_context(future.ptr(), c.add_done_callback, {cancel_callback(state).ptr()},
                    context.ptr());

    auto delivery = std::make_shared<Delivery>(
        Delivery{loop.inc_ref().ptr(), future.inc_ref().ptr(), context.inc_ref().ptr()});
    DeliveryThread& deliveries = DeliveryThread::instance();
    asio::co_spawn(
        state->strand, std::move(body),
        asio::bind_cancellation_slot(
            state->signal.slot(),
            [state, delivery, &deliveries](std::exception_ptr error, Outcome outcome) mutable {
                state->finished = true;
                state->signal.slot().clear();
                deliveries.push({std::move(delivery), error, std::move(outcome)});
            }));
    return future;
}

}  // namespace kiv::python
