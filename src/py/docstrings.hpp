/*
 * Holds each Python-visible text as an inline compile-time C string, so every file that includes
 * the header shares one definition. Class and property texts are plain descriptions, while method
 * texts begin with the signature line described below.
 */
#pragma once
// The texts Python shows for the module's classes, methods and properties. A method's text
// starts with its signature line and "--": the interpreter takes that as __text_signature__.

namespace kiv::python {

// Class texts carry no signature line, so the interpreter shows them whole.
inline constexpr const char* kKivCoDoc =
    "Main CANopen interface handling communication with CAN network\n\nProvides methods for SDO "
    "communication, SYNC management, NMT control,\nand raw CAN message transmission/reception.";
inline constexpr const char* kNmtCmdDoc = "Network Management (NMT) commands for node control";
inline constexpr const char* kMsgDoc = "Represents a received CAN message";

// These describe properties and carry no signature line.
inline constexpr const char* kMsgDataDoc = "Get the data payload of the message";
inline constexpr const char* kMsgCobDoc = "Get the COB-ID of the message";

// This line has no $self, so every listed parameter appears in the signature the interpreter
// shows.
inline constexpr const char* kStartDoc =
    "start(name, bitrate=None)\n--\n\nInitialize the CANopen interface\n\n# Arguments\n* `name` "
    "- CAN interface name (e.g. \"can0\")\n* `bitrate` - Optional bitrate in bits/sec. Uses "
    "default if not specified\n\n# Returns\nKivCO instance wrapped in a Python awaitable";

// A leading $self marks the bound receiver; the interpreter leaves it out of a bound method's
// shown signature, so inspect reports (node_id, index, subindex).
inline constexpr const char* kSdoUploadDoc =
    "sdo_upload($self, node_id, index, subindex)\n--\n\nRead data from a node's object "
    "dictionary using SDO upload\n\n# Arguments\n* `node_id` - Target node ID (1-127)\n* "
    "`index` - Object dictionary index\n* `subindex` - Object dictionary subindex\n\n# "
    "Returns\nAwaitable that resolves to the read data as bytes\n\n# Raises\nPyRuntimeError if "
    "communication fails or timeout occurs";

inline constexpr const char* kSdoDownloadDoc =
    "sdo_download($self, node_id, index, subindex, data)\n--\n\nWrite data to a node's object "
    "dictionary using SDO download\n\n# Arguments\n* `node_id` - Target node ID (1-127)\n* "
    "`index` - Object dictionary index\n* `subindex` - Object dictionary subindex\n* `data` - "
    "Data to write as bytes\n\n# Returns\nAwaitable that resolves when write completes\n\n# "
    "Raises\nPyRuntimeError if communication fails or timeout occurs";

inline constexpr const char* kSendDoc =
    "send($self, cob_id, data)\n--\n\nSend a raw CAN message\n\n# Arguments\n* `cob_id` - CAN "
    "Identifier (COB-ID)\n* `data` - Payload data as bytes (max 8 bytes)\n\n# "
    "Returns\nAwaitable that resolves when message is sent";

// With only $self listed, the bound method's shown signature is empty.
inline constexpr const char* kRecvBlockingDoc =
    "recv_blocking($self)\n--\n\nReceive a CAN message (blocking)\n\n# Returns\nReceived "
    "message or blocks until one is available";

inline constexpr const char* kNmtSendDoc =
    "nmt_send($self, cmd, node_id)\n--\n\nSend an NMT command to a specific node\n\n# "
    "Arguments\n* `cmd` - NMT command to send\n* `node_id` - Target node ID (0 for "
    "broadcast)\n\n# Returns\nAwaitable that resolves when command is sent";

inline constexpr const char* kSyncSendDoc =
    "sync_send($self)\n--\n\nSend a SYNC message\n\n# Returns\nAwaitable that resolves when "
    "SYNC is sent";

// A default in a signature line must be a literal the interpreter can read; None is also the value
// this text says stops periodic SYNC.
inline constexpr const char* kSyncSetPeriodDoc =
    "sync_set_period($self, period_ms=None)\n--\n\nConfigure periodic SYNC message "
    "transmission\n\n# Arguments\n* `period_ms` - Transmission period in milliseconds. None "
    "stops periodic SYNC";

// period_ms has no default, so the shown signature makes it required, while cmd and node_id
// default to None.
inline constexpr const char* kNmtSetPeriodDoc =
    "nmt_set_period($self, period_ms, cmd=None, node_id=None)\n--\n\nConfigure periodic NMT "
    "command transmission\n\n# Arguments\n* `period_ms` - Transmission period in "
    "milliseconds\n* `cmd` - Optional NMT command to send periodically. None stops periodic "
    "transmission\n* `node_id` - Target node ID for command (required if cmd is specified)";

}  // namespace kiv::python
