"""The type stub python/kiv_canopen.pyi against the module as built: the same classes, methods,
parameter names, defaults and attributes, and what each method returns, so the two can't drift."""
import ast
import asyncio
import os

import pytest

import kiv_canopen
from conftest import recv, run, started
from kiv_canopen import KivCO, NmtCmd

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "python", "kiv_canopen.pyi")


class StubClass:
    def __init__(self, node):
        self.name = node.name
        self.decorators = {ast.unparse(d) for d in node.decorator_list}
        self.methods = {}  # name -> ast.FunctionDef
        self.attributes = {}  # name -> annotation text
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                self.methods[item.name] = item
            elif isinstance(item, ast.AnnAssign):
                self.attributes[item.target.id] = ast.unparse(item.annotation)

    def public(self):
        return {n for n in list(self.methods) + list(self.attributes) if not n.startswith("_")}


def read_stub():
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    classes = {}
    names = None
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = StubClass(node)
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            names = ast.literal_eval(node.value)
    return names, classes


STUB_ALL, STUB_CLASSES = read_stub()


def decorators(method):
    return {ast.unparse(d) for d in method.decorator_list}


def text_signature(method):
    """The stub method's parameters as the module's __text_signature__ writes them."""
    args = method.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), method.name
    names = [a.arg for a in args.args]
    if "staticmethod" not in decorators(method):
        assert names[0] == "self", method.name
        names[0] = "$self"
    defaults = [None] * (len(names) - len(args.defaults)) + list(args.defaults)
    return "(%s)" % ", ".join(
        n if d is None else "%s=%s" % (n, ast.unparse(d)) for n, d in zip(names, defaults))


def returns(cls, name):
    return ast.unparse(STUB_CLASSES[cls].methods[name].returns)


def test_module_names():
    assert STUB_ALL == kiv_canopen.__all__
    public = {n for n in vars(kiv_canopen) if not n.startswith("_")}
    declared = {n for n, c in STUB_CLASSES.items() if "type_check_only" not in c.decorators}
    assert public == declared
    # Msg is only a type for checkers: the module has no such attribute.
    assert "type_check_only" in STUB_CLASSES["Msg"].decorators


@pytest.mark.parametrize("cls", [KivCO, NmtCmd], ids=lambda c: c.__name__)
def test_class_members(cls):
    stub = STUB_CLASSES[cls.__name__]
    assert {n for n in vars(cls) if not n.startswith("_")} == stub.public()
    assert "final" in stub.decorators
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_kivco_methods():
    for name, method in STUB_CLASSES["KivCO"].methods.items():
        runtime = getattr(KivCO, name)
        assert text_signature(method) == runtime.__text_signature__, name
        static = isinstance(vars(KivCO)[name], staticmethod)
        assert ("staticmethod" in decorators(method)) == static, name


def test_nmt_cmd_attributes():
    stub = STUB_CLASSES["NmtCmd"]
    for name, annotation in stub.attributes.items():
        if name == "__hash__":
            assert annotation == "ClassVar[None]" and NmtCmd.__hash__ is None
        else:
            assert annotation == "ClassVar[NmtCmd]" and type(getattr(NmtCmd, name)) is NmtCmd
    for name in stub.methods:
        assert name in ("__int__", "__eq__", "__ne__") and callable(getattr(NmtCmd, name)), name


FUTURE = "asyncio.Future["


def is_of(type_name, value):
    if type_name == "None":
        return value is None
    return type(value).__name__ == type_name


def test_every_method_returns_what_the_stub_says(sdo_node):
    sdo_node(5)

    async def calls():
        kivco = await started()
        # One call per method of the stub; a method without one fails the test.
        made = {
            "start": lambda: KivCO.start("can0"),
            "sdo_upload": lambda: kivco.sdo_upload(5, 0x1000, 0),
            "sdo_download": lambda: kivco.sdo_download(5, 0x2000, 0, b"\x01"),
            "send": lambda: kivco.send(0x123, b""),
            "nmt_send": lambda: kivco.nmt_send(NmtCmd.StartRemoteNode, 5),
            "sync_send": lambda: kivco.sync_send(),
            "sync_set_period": lambda: kivco.sync_set_period(None),
            "nmt_set_period": lambda: kivco.nmt_set_period(1000),
        }
        assert set(made) | {"recv_blocking"} == set(STUB_CLASSES["KivCO"].methods)
        for name, call in made.items():
            annotation, value = returns("KivCO", name), call()
            if annotation.startswith(FUTURE):  # typed as what it resolves to
                assert isinstance(value, asyncio.Future), name
                annotation, value = annotation[len(FUTURE):-1], await value
            assert is_of(annotation, value), (name, value)
        return kivco

    kivco = run(calls())
    msg = recv(kivco)
    assert is_of(returns("KivCO", "recv_blocking"), msg)
    msg_stub = STUB_CLASSES["Msg"]
    assert {n for n in vars(type(msg)) if not n.startswith("_")} == msg_stub.public()
    for name, method in msg_stub.methods.items():
        assert decorators(method) == {"property"} and isinstance(vars(type(msg))[name], property)
        assert is_of(ast.unparse(method.returns), getattr(msg, name)), name
