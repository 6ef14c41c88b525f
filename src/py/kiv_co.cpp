#include "py/kiv_co.hpp"

#include "base/abort.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/exit_gate.hpp"
#include "py/panic.hpp"
#include "rt/sleep.hpp"
#include "sdo/sdo_client.hpp"
#include "sdo/start.hpp"

#include <pybind11/eval.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace kiv::python {
namespace {

constexpr const char* kUnwrapErr = "called `Result::unwrap()` on an `Err` value: ";
constexpr const char* kUnwrapNone = "called `Option::unwrap()` on a `None` value";

constexpr const char* kKivCoDoc =
    "Main CANopen interface handling communication with CAN network\n\nProvides methods for SDO "
    "communication, SYNC management, NMT control,\nand raw CAN message transmission/reception.";
constexpr const char* kNmtCmdDoc = "Network Management (NMT) commands for node control";
constexpr const char* kMsgDoc = "Represents a received CAN message";

// ---- Shared type machinery ---------------------------------------------------------------

std::string name_of(PyTypeObject* type) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(type)).attr("__name__"));
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    try {
        PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + name_of(type)).c_str());
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return nullptr;
}

// Instances carry no attributes of their own: every assignment or deletion is refused, with
// the texts the interpreter uses for a read-only attribute and for an unknown one.
int refuse_setattr(PyObject* self, PyObject* name, PyObject*) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    const int known = PyObject_HasAttr(type, name);
    PyObject* type_name = PyObject_GetAttrString(type, "__name__");
    if (type_name == nullptr) {
        return -1;
    }
    if (known) {
        PyErr_Format(PyExc_AttributeError, "attribute '%U' of '%U' objects is not writable", name,
                     type_name);
    } else {
        PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", type_name, name);
    }
    Py_DECREF(type_name);
    return -1;
}

#ifdef PYPY_VERSION
// PyPy lets a class statement derive from a type that does not allow it; refuse it here, with
// the text CPython gives.
py::object refuse_subclass(py::handle cls) {
    PyObject* base = PyTuple_GetItem(cls.attr("__mro__").ptr(), 1);
    raise(PyExc_TypeError, "type 'builtins." + name_of(reinterpret_cast<PyTypeObject*>(base)) +
                               "' is not an acceptable base type");
}
#endif

// Makes a type object under "builtins.<name>". A failure is raised as RuntimeError "An error
// occurred while initializing class <name>", caused by the underlying error.
py::object make_type(const char* name, std::size_t size, PyType_Slot* slots) {
    std::string full_name = std::string("builtins.") + name;
    // PyType_FromSpec keeps the pointer: the name must live as long as the type.
    auto* stored_name = new std::string(std::move(full_name));
    PyType_Spec spec{stored_name->c_str(), static_cast<int>(size), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    try {
        if (type == nullptr) {
            throw py::error_already_set();
        }
        py::object result = py::reinterpret_steal<py::object>(type);
#ifdef PYPY_VERSION
        result.attr("__init_subclass__") = py::reinterpret_steal<py::object>(PyClassMethod_New(
            py::cpp_function(&refuse_subclass, py::name("__init_subclass__")).ptr()));
#endif
        return result;
    } catch (py::error_already_set& cause) {
        py::object error = py::handle(PyExc_RuntimeError)(
            std::string("An error occurred while initializing class ") + name);
        PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        throw py::error_already_set();
    }
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
#ifndef PYPY_VERSION
    Py_DECREF(type);  // heap-type instances hold a reference to their type
#endif
}

template <typename Object>
Object* allocate(py::handle type) {
    PyObject* raw = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.ptr()), 0);
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    return reinterpret_cast<Object*>(raw);
}

// ---- NmtCmd --------------------------------------------------------------------------------

struct NmtCmdObject {
    PyObject_HEAD std::uint8_t value;
};

struct Member {
    const char* name;
    NmtCmd cmd;
};

constexpr std::array<Member, 5> kMembers{{
    {"StartRemoteNode", NmtCmd::StartRemoteNode},
    {"StopRemoteNode", NmtCmd::StopRemoteNode},
    {"EnterPreOperational", NmtCmd::EnterPreOperational},
    {"ResetNode", NmtCmd::ResetNode},
    {"ResetCommunication", NmtCmd::ResetCommunication},
}};

PyObject* g_nmt_cmd_type = nullptr;

std::uint8_t value_of(PyObject* member) {
    return reinterpret_cast<NmtCmdObject*>(member)->value;
}

PyObject* nmt_repr(PyObject* self) {
    for (const auto& m : kMembers) {
        if (static_cast<std::uint8_t>(m.cmd) == value_of(self)) {
            return PyUnicode_FromFormat("NmtCmd.%s", m.name);
        }
    }
    return PyUnicode_FromString("NmtCmd.?");
}

PyObject* nmt_int(PyObject* self) {
    return PyLong_FromLong(value_of(self));
}

// A member equals another member of the same value and any object that converts to that value
// as a 64-bit integer; everything else, and every ordering, is left to the interpreter.
PyObject* nmt_compare(PyObject* self, PyObject* other, int op) {
    long long other_value = 0;
    if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(g_nmt_cmd_type))) {
        other_value = value_of(other);
    } else {
        PyObject* index = PyNumber_Index(other);
        if (index == nullptr) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        other_value = PyLong_AsLongLong(index);
        Py_DECREF(index);
        if (other_value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    if (op == Py_EQ) {
        return PyBool_FromLong(value_of(self) == other_value);
    }
    if (op == Py_NE) {
        return PyBool_FromLong(value_of(self) != other_value);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

py::object make_nmt_cmd_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kNmtCmdDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&free_instance)},
        {Py_tp_setattro, reinterpret_cast<void*>(&refuse_setattr)},
        {Py_tp_repr, reinterpret_cast<void*>(&nmt_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&nmt_compare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {Py_nb_int, reinterpret_cast<void*>(&nmt_int)},
        {0, nullptr},
    };
    py::object type = make_type("NmtCmd", sizeof(NmtCmdObject), slots);
    for (const auto& m : kMembers) {
        auto* member = allocate<NmtCmdObject>(type);
        member->value = static_cast<std::uint8_t>(m.cmd);
        // Class attributes go through type.__setattr__, which instances cannot reach.
        if (PyObject_SetAttrString(type.ptr(), m.name, reinterpret_cast<PyObject*>(member)) < 0) {
            Py_DECREF(member);
            throw py::error_already_set();
        }
        Py_DECREF(member);
    }
    return type;
}

py::handle nmt_cmd_type() {
    if (g_nmt_cmd_type == nullptr) {
        g_nmt_cmd_type = make_nmt_cmd_type().release().ptr();
    }
    return g_nmt_cmd_type;
}

NmtCmd to_nmt_cmd(py::handle value, const char* parameter) {
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(nmt_cmd_type().ptr()))) {
        raise_not_convertible(value, parameter, "NmtCmd");
    }
    return static_cast<NmtCmd>(value_of(value.ptr()));
}

// ---- Msg -----------------------------------------------------------------------------------

struct MsgObject {
    PyObject_HEAD std::uint16_t cob;
    std::uint8_t len;
    std::uint8_t data[8];
};

PyObject* g_msg_type = nullptr;

MsgObject& msg_of(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_msg_type))) {
        raise(PyExc_TypeError,
              "descriptor requires a 'Msg' object but received a '" + type_name(self) + "'");
    }
    return *reinterpret_cast<MsgObject*>(self.ptr());
}

void add_getter(py::handle type, const char* name, const char* doc, py::object (*get)(py::handle)) {
    py::object getter = py::cpp_function(get, py::name(name));
    py::object property =
        py::module_::import("builtins").attr("property")(getter, py::none(), py::none(), doc);
    if (PyObject_SetAttrString(type.ptr(), name, property.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object msg_data(py::handle self) {
    const MsgObject& msg = msg_of(self);
    return py::bytes(reinterpret_cast<const char*>(msg.data), msg.len);
}

py::object msg_cob(py::handle self) {
    return py::int_(msg_of(self).cob);
}

py::object make_msg_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kMsgDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&free_instance)},
        {Py_tp_setattro, reinterpret_cast<void*>(&refuse_setattr)},
        {0, nullptr},
    };
    py::object type = make_type("Msg", sizeof(MsgObject), slots);
    add_getter(type, "data", "Get the data payload of the message", &msg_data);
    add_getter(type, "cob", "Get the COB-ID of the message", &msg_cob);
    return type;
}

// Made when the first message is returned: no Msg type exists before one is needed.
py::handle msg_type() {
    if (g_msg_type == nullptr) {
        try {
            g_msg_type = make_msg_type().release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_Print();
            throw Abort("failed to create type object for Msg");
        }
    }
    return g_msg_type;
}

// ---- KivCO ---------------------------------------------------------------------------------

struct KivCoObject {
    PyObject_HEAD KivCoFields* fields;
    bool borrowed;   // a call's synchronous part is using the object
    bool receiving;  // a recv_blocking is waiting on the object's subscription
};

PyObject* g_kivco_type = nullptr;

void kivco_dealloc(PyObject* self) {
    delete reinterpret_cast<KivCoObject*>(self)->fields;
    free_instance(self);
}

KivCoObject& kivco_of(py::handle self, const char* method) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_kivco_type))) {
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

// -- bodies (run on the runtime) --

Body start_body(std::string name, std::optional<std::uint32_t> bitrate,
                platform::CanNetwork network) {
    auto [interface, handles] = canopen::start(std::move(name), bitrate, std::move(network));
    co_await rt::sleep_for(std::chrono::milliseconds(100));
    auto fields = std::make_shared<KivCoFields>();
    fields->sync_server.emplace(sync::Server::start(interface.clone()));
    fields->nmt_server.emplace(nmt::Server::start(interface.clone()));
    fields->interface.emplace(std::move(interface));
    fields->handles.emplace(std::move(handles));
    co_return Outcome::value(
        [fields] { return make_kivco(std::make_unique<KivCoFields>(std::move(*fields))); });
}

Body send_body(TxQueueSender tx, TxPacket packet) {
    TxQueueSender::Slot slot(tx, packet);
    rt::Sleep timer(kSendTimeout);
    const std::size_t won = co_await rt::select(slot, timer);
    if (won == 0 && slot.sent()) {
        co_return Outcome::none();
    }
    throw Abort(std::string(kUnwrapErr) + (won == 0 ? "\"Closed(..)\"" : "\"Timeout(..)\""));
}

Body nmt_send_body(CanOpenInterface interface, NmtCmd cmd, std::uint8_t node_id) {
    auto result = co_await nmt::send_command(interface, cmd, node_id);
    if (!result) {
        throw Abort(kUnwrapErr + to_string(result.error()));
    }
    co_return Outcome::none();
}

Body sync_send_body(CanOpenInterface interface) {
    auto result = co_await sync::send_sync(interface);
    if (!result) {
        throw Abort(kUnwrapErr + to_string(result.error()));
    }
    co_return Outcome::none();
}

Outcome sdo_failure(const CoError& error) {
    return Outcome::error(
        [text = to_string(error)] { return py::handle(PyExc_RuntimeError)(text); });
}

using SharedSdoClient = std::shared_ptr<rt::Mutex<SdoClient>>;

Body sdo_upload_body(SharedSdoClient client, std::uint16_t index, std::uint8_t subindex) {
    auto guard = co_await client->lock();
    auto result = co_await guard->upload(index, subindex);
    if (!result) {
        co_return sdo_failure(result.error());
    }
    co_return Outcome::value([data = std::move(result).value()] {
        return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
    });
}

Body sdo_download_body(SharedSdoClient client, std::uint16_t index, std::uint8_t subindex,
                       std::vector<std::uint8_t> data) {
    auto guard = co_await client->lock();
    auto result = co_await guard->download(index, subindex, std::move(data));
    if (!result) {
        co_return sdo_failure(result.error());
    }
    co_return Outcome::none();
}

// -- methods (run on the calling thread, under the interpreter lock) --

// The Python error of a failed awaitable creation, as the abort message of `start` shows it.
std::string debug_text(py::error_already_set& error) {
    py::object trace = error.trace();
    std::string trace_text = trace && !trace.is_none()
                                 ? "Some(" + std::string(py::repr(trace)) + ")"
                                 : std::string("None");
    return "PyErr { type: " + std::string(py::repr(error.type())) +
           ", value: " + std::string(py::repr(error.value())) + ", traceback: " + trace_text + " }";
}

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

SharedSdoClient sdo_client_for(KivCoFields& fields, std::uint8_t node_id) {
    auto& table = fields.interface->sdo_clients();
    auto found = table.find(node_id);
    if (found == table.end()) {
        throw Abort(kUnwrapNone);
    }
    return found->second;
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
    return future_into_py(send_body(std::move(*tx), std::move(packet)));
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
        // Without the lock, so that workers delivering results can go on (a daemon thread may
        // wait here while the interpreter exits: the lock is taken back through the exit gate).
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

// -- the class --

constexpr const char* kStartDoc =
    "start(name, bitrate=None)\n--\n\nInitialize the CANopen interface\n\n# Arguments\n* `name` "
    "- CAN interface name (e.g. \"can0\")\n* `bitrate` - Optional bitrate in bits/sec. Uses "
    "default if not specified\n\n# Returns\nKivCO instance wrapped in a Python awaitable";

struct MethodDef {
    const char* name;
    py::object (*function)(py::handle, py::args, py::kwargs);
    const char* doc;
};

const MethodDef kMethods[] = {
    {"sdo_upload", &sdo_upload,
     "sdo_upload($self, node_id, index, subindex)\n--\n\nRead data from a node's object "
     "dictionary using SDO upload\n\n# Arguments\n* `node_id` - Target node ID (1-127)\n* "
     "`index` - Object dictionary index\n* `subindex` - Object dictionary subindex\n\n# "
     "Returns\nAwaitable that resolves to the read data as bytes\n\n# Raises\nPyRuntimeError if "
     "communication fails or timeout occurs"},
    {"sdo_download", &sdo_download,
     "sdo_download($self, node_id, index, subindex, data)\n--\n\nWrite data to a node's object "
     "dictionary using SDO download\n\n# Arguments\n* `node_id` - Target node ID (1-127)\n* "
     "`index` - Object dictionary index\n* `subindex` - Object dictionary subindex\n* `data` - "
     "Data to write as bytes\n\n# Returns\nAwaitable that resolves when write completes\n\n# "
     "Raises\nPyRuntimeError if communication fails or timeout occurs"},
    {"send", &send,
     "send($self, cob_id, data)\n--\n\nSend a raw CAN message\n\n# Arguments\n* `cob_id` - CAN "
     "Identifier (COB-ID)\n* `data` - Payload data as bytes (max 8 bytes)\n\n# "
     "Returns\nAwaitable that resolves when message is sent"},
    {"recv_blocking", &recv_blocking,
     "recv_blocking($self)\n--\n\nReceive a CAN message (blocking)\n\n# Returns\nReceived "
     "message or blocks until one is available"},
    {"nmt_send", &nmt_send,
     "nmt_send($self, cmd, node_id)\n--\n\nSend an NMT command to a specific node\n\n# "
     "Arguments\n* `cmd` - NMT command to send\n* `node_id` - Target node ID (0 for "
     "broadcast)\n\n# Returns\nAwaitable that resolves when command is sent"},
    {"sync_send", &sync_send,
     "sync_send($self)\n--\n\nSend a SYNC message\n\n# Returns\nAwaitable that resolves when "
     "SYNC is sent"},
    {"sync_set_period", &sync_set_period,
     "sync_set_period($self, period_ms=None)\n--\n\nConfigure periodic SYNC message "
     "transmission\n\n# Arguments\n* `period_ms` - Transmission period in milliseconds. None "
     "stops periodic SYNC"},
    {"nmt_set_period", &nmt_set_period,
     "nmt_set_period($self, period_ms, cmd=None, node_id=None)\n--\n\nConfigure periodic NMT "
     "command transmission\n\n# Arguments\n* `period_ms` - Transmission period in "
     "milliseconds\n* `cmd` - Optional NMT command to send periodically. None stops periodic "
     "transmission\n* `node_id` - Target node ID for command (required if cmd is specified)"},
};

void set_type_attr(py::handle type, const char* name, py::handle value) {
    if (PyObject_SetAttrString(type.ptr(), name, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object make_kivco_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kKivCoDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&kivco_dealloc)},
        {Py_tp_setattro, reinterpret_cast<void*>(&refuse_setattr)},
        {0, nullptr},
    };
    py::object type = make_type("KivCO", sizeof(KivCoObject), slots);
    py::cpp_function start_function(&start, py::name("start"), py::scope(type), kStartDoc);
    set_type_attr(type, "start", py::staticmethod(start_function));
    for (const auto& m : kMethods) {
        py::cpp_function method(m.function, py::name(m.name), py::is_method(type), m.doc);
        set_type_attr(type, m.name, method);
    }
    return type;
}

py::handle kivco_type() {
    if (g_kivco_type == nullptr) {
        g_kivco_type = make_kivco_type().release().ptr();
    }
    return g_kivco_type;
}

// Appends `name` to the module's __all__ (made when missing), then sets the attribute.
void add_class(py::module_& module, const char* name, py::handle type) {
    if (!py::hasattr(module, "__all__")) {
        module.attr("__all__") = py::list();
    }
    py::object all = module.attr("__all__");
    if (!py::isinstance<py::list>(all) || PyList_Append(all.ptr(), py::str(name).ptr()) < 0) {
        PyErr_Clear();
        throw Abort("could not append __name__ to __all__");
    }
    module.attr(name) = type;
}

}  // namespace

KivCoFields::~KivCoFields() {
    interface.reset();
    handles.reset();
    sync_server.reset();
    nmt_server.reset();
}

void register_classes(py::module_ module) {
    add_class(module, "KivCO", kivco_type());
    add_class(module, "NmtCmd", nmt_cmd_type());
}

py::object make_kivco(std::unique_ptr<KivCoFields> fields) {
    auto* object = allocate<KivCoObject>(kivco_type());
    object->fields = fields.release();
    object->borrowed = false;
    object->receiving = false;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

py::object make_msg(const RxMessage& message) {
    auto* object = allocate<MsgObject>(msg_type());
    object->cob = message.cob_id;
    object->len = message.len <= 8 ? message.len : 8;
    std::copy(message.data.begin(), message.data.end(), object->data);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

}  // namespace kiv::python
