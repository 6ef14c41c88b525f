# Types of the extension module kiv_canopen, for type checkers and editors. The module itself is
# compiled; tests/python/test_stub.py checks every name and parameter here against it.
import asyncio
from typing import ClassVar, Optional, SupportsIndex, final, type_check_only

__all__ = ["KivCO", "NmtCmd"]

@final
class KivCO:
    @staticmethod
    def start(name: str, bitrate: Optional[SupportsIndex] = None) -> asyncio.Future[KivCO]: ...
    def sdo_upload(
        self, node_id: SupportsIndex, index: SupportsIndex, subindex: SupportsIndex
    ) -> asyncio.Future[bytes]: ...
    def sdo_download(
        self, node_id: SupportsIndex, index: SupportsIndex, subindex: SupportsIndex, data: bytes
    ) -> asyncio.Future[None]: ...
    def send(self, cob_id: SupportsIndex, data: bytes) -> asyncio.Future[None]: ...
    def recv_blocking(self) -> Msg: ...
    def nmt_send(self, cmd: NmtCmd, node_id: SupportsIndex) -> asyncio.Future[None]: ...
    def sync_send(self) -> asyncio.Future[None]: ...
    def sync_set_period(self, period_ms: Optional[SupportsIndex] = None) -> None: ...
    def nmt_set_period(
        self,
        period_ms: SupportsIndex,
        cmd: Optional[NmtCmd] = None,
        node_id: Optional[SupportsIndex] = None,
    ) -> None: ...

@final
class NmtCmd:
    StartRemoteNode: ClassVar[NmtCmd]
    StopRemoteNode: ClassVar[NmtCmd]
    EnterPreOperational: ClassVar[NmtCmd]
    ResetNode: ClassVar[NmtCmd]
    ResetCommunication: ClassVar[NmtCmd]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

# Not a module attribute: its objects come only from KivCO.recv_blocking.
@final
@type_check_only
class Msg:
    @property
    def data(self) -> bytes: ...
    @property
    def cob(self) -> int: ...
