#include "py/kiv_co_methods.hpp"

#include "base/abort.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/exit_gate.hpp"
#include "py/kiv_co.hpp"
#include "py/kiv_co_bodies.hpp"
#include "py/msg.hpp"
#include "py/nmt_cmd.hpp"
#include "sdo/sdo_client.hpp"

#include <pybind11/eval.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace kiv::python {
namespace {

KivCoObject& kivco_of(py::handle self, const char* method) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(kivco_type().ptr()))) {
        raise(PyExc_TypeError, std::string("descriptor '") + method +
                                   "' requires a 'KivCO' object but received a '" +
                                   type_name(self) + "'");
    }
    return *reinterpret_cast<KivCoObject*>(self.ptr());
}

// Exclusive use of the object for a call's synchronous part.
class Borrow {
  public:
    explicit Borrow(KivCoObject& object) : object_(object) {
        if (object_.borrowed) {
            raise(PyExc_RuntimeError, "Already borrowed");
        }
        object_.borrowed = true;
    }
    ~Borrow() { object_.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    KivCoFields& fields() const { return *object_.fields; }

  private:
    KivCoObject& object_;
};

// The Python error of a failed awaitable creation, as the abort message of `start` shows it.
std::string debug_text(py::error_already_set& error) {
    py::object trace = error.trace();
    std::string trace_text = trace && !trace.is_none()
                                 ? "Some(" + std::string(py::repr(trace)) + ")"
                                 : std::string("None");
    return "PyErr { type: " + std::string(py::repr(error.type())) +
           ", value: " + std::string(py::repr(error.value())) + ", traceback: " + trace_text + " }";
}

SharedSdoClient sdo_client_for(KivCoFields& fields, std::uint8_t node_id) {
    auto& table = fields.interface->sdo_clients();
    auto found = table.find(node_id);
    if (found == table.end()) {
        throw Abort(kUnwrapNone);
    }
    return found->second;
}

// A classic CAN frame has an 11-bit identifier and at most 8 data bytes. The transmit task
// would drop anything else without a word, so such a send is refused here instead of being
// reported as done.
void check_frame(std::uint16_t cob_id, std::size_t size) {
    if (cob_id >= 0x800) {
        raise(PyExc_ValueError, "cob_id " + std::to_string(cob_id) +
                                    " is not an 11-bit CAN identifier: it must be below 0x800 "
                                    "(2048)");
    }
    if (size > 8) {
        raise(PyExc_ValueError,
              "data holds " + std::to_string(size) + " bytes: a CAN frame carries at most 8");
    }
}

// Releases the object's receiving mark on every way out of recv_blocking.
class Receiving {
  public:
    explicit Receiving(KivCoObject& object) : object_(object) {
        if (object_.receiving) {
            raise(PyExc_RuntimeError, "Already borrowed");
        }
        object_.receiving = true;
    }
    ~Receiving() { object_.receiving = false; }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

  private:
    KivCoObject& object_;
};

// Signal handlers run only when the waiting thread lets them: a Ctrl-C shows here, as
// KeyboardInterrupt. PyPy runs its handlers between bytecodes only, so there a trivial Python
// function is called for it.
void check_signals() {
#ifdef PYPY_VERSION
    static PyObject* run_bytecode = py::eval("lambda: None").release().ptr();
    if (PyObject* done = PyObject_CallNoArgs(run_bytecode)) {
        Py_DECREF(done);
    } else {
        throw py::error_already_set();
    }
#endif
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// Long enough to cost nothing, short enough for Ctrl-C to feel immediate.
constexpr std::chrono::milliseconds kReceiveSlice{50};

}  // namespace

py::object start(py::args args, py::kwargs kwargs) {
    auto a = match_arguments("KivCO.start", {{"name", true}, {"bitrate", false}}, args, kwargs);
    std::string name = to_text(a[0], "name");
    std::optional<std::uint32_t> bitrate;
    if (!absent(a[1])) {
        bitrate = to_u32(a[1], "bitrate");
    }
    // Here, on the caller's thread: the link keeps the network the environment names now.
    platform::CanNetwork network = platform::CanNetwork::from_environment();
    try {
        return future_into_py(start_body(std::move(name), bitrate, std::move(network)));
    } catch (py::error_already_set& error) {
        throw Abort(kUnwrapErr + debug_text(error));
    }
}

py::object sdo_upload(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = match_arguments(
        "KivCO.sdo_upload", {{"node_id", true}, {"index", true}, {"subindex", true}}, args, kwargs);
    KivCoObject& object = kivco_of(self, "sdo_upload");
    SharedSdoClient client;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    {
        Borrow borrow(object);
        const std::uint8_t node_id = to_u8(a[0], "node_id");
        index = to_u16(a[1], "index");
        subindex = to_u8(a[2], "subindex");
        client = sdo_client_for(borrow.fields(), node_id);
    }
    return future_into_py(sdo_upload_body(std::move(client), index, subindex));
}

py::object sdo_download(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = match_arguments(
        "KivCO.sdo_download",
        {{"node_id", true}, {"index", true}, {"subindex", true}, {"data", true}}, args, kwargs);
    KivCoObject& object = kivco_of(self, "sdo_download");
    SharedSdoClient client;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::vector<std::uint8_t> data;
    {
        Borrow borrow(object);
        const std::uint8_t node_id = to_u8(a[0], "node_id");
        index = to_u16(a[1], "index");
        subindex = to_u8(a[2], "subindex");
        data = to_bytes(a[3], "data");
        client = sdo_client_for(borrow.fields(), node_id);
    }
    return future_into_py(sdo_download_body(std::move(client), index, subindex, std::move(data)));
}

py::object send(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = match_arguments("KivCO.send", {{"cob_id", true}, {"data", true}}, args, kwargs);
    KivCoObject& object = kivco_of(self, "send");
    std::optional<TxQueueSender> tx;
    TxPacket packet;
    {
        Borrow borrow(object);
        packet.cob_id = to_u16(a[0], "cob_id");
        packet.data = to_bytes(a[1], "data");
        check_frame(packet.cob_id, packet.data.size());
        tx.emplace(borrow.fields().interface->tx());
    }
    Call call = Call::begin();
    // With room in the queue and no earlier send waiting for it, the packet is queued here: the
    // body would only have done the same on a worker, a thread hand-off later.
    if (tx->try_send_behind_waiting(packet) == rt::TrySend::Sent) {
        return std::move(call).finish(Outcome::none());
    }
    return std::move(call).spawn(send_body(std::move(*tx), std::move(packet)));
}

py::object recv_blocking(py::handle self, py::args args, py::kwargs kwargs) {
    expect_no_arguments("KivCO.recv_blocking", args, kwargs);
    KivCoObject& object = kivco_of(self, "recv_blocking");
    RxSubscription* rx = nullptr;
    {
        Borrow borrow(object);
        rx = &borrow.fields().interface->rx();
    }
    // Other calls on the object are served during the wait; only a second receive on the same
    // subscription is refused.
    Receiving receiving(object);
    for (;;) {
        // Without the lock, so that the event loop and other threads run on meanwhile (a daemon
        // thread may wait here while the interpreter exits: the lock is taken back through the
        // exit gate).
        const std::optional<rt::Received<RxMessage>> got =
            without_interpreter_lock([rx] { return rx->recv_blocking_for(kReceiveSlice); });
        if (got) {
            if (const auto* message = std::get_if<RxMessage>(&*got)) {
                return make_msg(*message);
            }
            if (const auto* lagged = std::get_if<rt::Lagged>(&*got)) {
                throw Abort(kUnwrapErr + ("Lagged(" + std::to_string(lagged->missed) + ")"));
            }
            // A Ctrl-C may be what ended the receive task: it comes first.
            check_signals();
            throw Abort(std::string(kUnwrapErr) + "Closed");
        }
        check_signals();
    }
}

py::object nmt_send(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = match_arguments("KivCO.nmt_send", {{"cmd", true}, {"node_id", true}}, args, kwargs);
    KivCoObject& object = kivco_of(self, "nmt_send");
    std::optional<CanOpenInterface> interface;
    NmtCmd cmd{};
    std::uint8_t node_id = 0;
    {
        Borrow borrow(object);
        cmd = to_nmt_cmd(a[0], "cmd");
        node_id = to_u8(a[1], "node_id");
        interface.emplace(borrow.fields().interface->clone());
    }
    return future_into_py(nmt_send_body(std::move(*interface), cmd, node_id));
}

py::object sync_send(py::handle self, py::args args, py::kwargs kwargs) {
    expect_no_arguments("KivCO.sync_send", args, kwargs);
    KivCoObject& object = kivco_of(self, "sync_send");
    std::optional<CanOpenInterface> interface;
    {
        Borrow borrow(object);
        interface.emplace(borrow.fields().interface->clone());
    }
    return future_into_py(sync_send_body(std::move(*interface)));
}

py::object sync_set_period(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = match_arguments("KivCO.sync_set_period", {{"period_ms", false}}, args, kwargs);
    KivCoObject& object = kivco_of(self, "sync_set_period");
    Borrow borrow(object);
    sync::Period period;
    if (!absent(a[0])) {
        period = rt::Duration::from_millis(to_u64(a[0], "period_ms"));
    }
    borrow.fields().sync_server->set_period(period);
    return py::none();
}

py::object nmt_set_period(py::handle self, py::args args, py::kwargs kwargs) {
    auto a =
        match_arguments("KivCO.nmt_set_period",
                        {{"period_ms", true}, {"cmd", false}, {"node_id", false}}, args, kwargs);
    KivCoObject& object = kivco_of(self, "nmt_set_period");
    Borrow borrow(object);
    const std::uint64_t period_ms = to_u64(a[0], "period_ms");
    std::optional<NmtCmd> cmd;
    if (!absent(a[1])) {
        cmd = to_nmt_cmd(a[1], "cmd");
    }
    std::uint8_t node_id = 0;
    if (!absent(a[2])) {
        node_id = to_u8(a[2], "node_id");
    }
    borrow.fields().nmt_server->set_command_period(rt::Duration::from_millis(period_ms), cmd,
                                                   node_id);
    return py::none();
}

}  // namespace kiv::python
