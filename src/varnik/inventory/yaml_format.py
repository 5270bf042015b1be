"""The YAML format of inventories (JSON too), read with YAML's safe types; yaml is imported only here, when read."""

import io
from typing import Any, Dict, Tuple

from varnik.exit_status import ExitStatus
from varnik.inventory.errors import InventoryError
from varnik.inventory.host_names import expand_host
from varnik.inventory.model import Builder, Inventory, Value, Vaulted, kind_of

#: Entries that the merges (``<<``) of one YAML mapping may come to, at most.
_MAX_MERGED = 10000


def parse_yaml(text: str, source: str) -> Inventory:
    import yaml

    class Loader(yaml.SafeLoader):
        """YAML's safe types, Ansible's ``!unsafe`` strings as plain strings; a key given twice is refused."""

        def construct_mapping(self, node: Any, deep: bool = False) -> Any:
            # YAML keeps the last of two, silently: two entries of one host would run as one.
            first: Dict[Tuple[str, str], int] = {}
            for key, _ in node.value if isinstance(node, yaml.MappingNode) else ():
                if isinstance(key, yaml.ScalarNode) and key.tag != "tag:yaml.org,2002:merge":
                    line = first.setdefault((key.tag, key.value), key.start_mark.line)
                    if line != key.start_mark.line:
                        raise yaml.constructor.ConstructorError(
                            None, None, "%r is given twice in one mapping (first on line %d)" % (key.value, line + 1),
                            key.start_mark)
            return super().construct_mapping(node, deep)

        def flatten_mapping(self, node: Any) -> None:
            # Before PyYAML 6.0.4, each '<<' copied every entry it merged, even one
            # seen already: nine aliases a level, a few levels, a file read for hours.
            merges = any(key.tag == "tag:yaml.org,2002:merge" for key, _ in node.value)
            super().flatten_mapping(node)
            if merges and len(node.value) > _MAX_MERGED:
                raise yaml.constructor.ConstructorError(
                    None, None, "merges (<<) that come to more than %d entries in one mapping" % _MAX_MERGED,
                    node.start_mark)

    Loader.add_constructor("!unsafe", lambda loader, node: loader.construct_scalar(node))
    for tag in ("!vault", "!vault-encrypted"):
        Loader.add_constructor(tag, lambda loader, node: Vaulted())
    stream = io.StringIO(text)
    stream.name = source  # how YAML's messages name the file
    builder = Builder(source)
    try:
        data = yaml.load(stream, Loader=Loader)  # noqa: S506 (a SafeLoader)
        if not isinstance(data, (dict, type(None))):
            raise InventoryError("inventory %s: a YAML inventory is a mapping of group names, not %s"
                                 % (source, kind_of(data)), ExitStatus.EX_DATAERR)
        for name, group in (data or {}).items():
            _yaml_group(builder, name, group, "%s: group %s" % (source, name), ())
    except yaml.YAMLError as exc:
        raise InventoryError("inventory %s is not YAML that pelm reads: %s" % (source, " ".join(str(exc).split())),
                             ExitStatus.EX_DATAERR) from None
    except RecursionError:  # YAML's reader, and the walk of the groups, go down one call a level
        raise InventoryError("inventory %s: its mappings are nested too deep to be read" % source,
                             ExitStatus.EX_DATAERR) from None
    return builder.finish()


def _yaml_group(builder: Builder, name: Any, data: Any, where: str, path: Tuple[int, ...]) -> str:
    if not isinstance(name, str):
        raise InventoryError("%s: a group name is text, not %r" % (where, name), ExitStatus.EX_DATAERR)
    builder.group(name, where)
    if data is None:
        return name
    if not isinstance(data, dict):
        raise InventoryError("%s: a group is a mapping of hosts, vars and children, not %s"
                             % (where, kind_of(data)), ExitStatus.EX_DATAERR)
    if id(data) in path:
        raise InventoryError("%s: the group's mapping holds itself (a YAML alias)" % where, ExitStatus.EX_DATAERR)
    if (name, id(data)) in builder.walked:  # aliases that fan out would be read along every way down
        return name
    builder.walked.add((name, id(data)))
    for key in data:
        if key not in ("hosts", "vars", "children"):
            raise InventoryError("%s: %r is not one of hosts, vars, children" % (where, key), ExitStatus.EX_DATAERR)
    for key in ("vars", "hosts", "children"):
        section = data.get(key)
        if isinstance(section, str) and key != "vars":
            section = {section: None}  # a single host or child, as Ansible takes it
        if section is not None and not isinstance(section, dict):
            how = ": write each as 'NAME:' on a line of its own" if isinstance(section, list) and key != "vars" else ""
            raise InventoryError("%s: %s is a mapping, not %s%s" % (where, key, kind_of(section), how),
                                 ExitStatus.EX_DATAERR)
        for item, value in (section or {}).items():
            if key == "vars":
                builder.set_variable(builder.groups[name].variables, str(item), Value(value, where + " vars"))
            elif key == "hosts":
                _yaml_host(builder, name, item, value, where)
            else:
                child = _yaml_group(builder, item, value, "%s: group %s" % (builder.source, item),
                                    path + (id(data),))
                builder.add_child(name, child, where)
    return name


def _yaml_host(builder: Builder, group: str, pattern: Any, data: Any, where: str) -> None:
    if not isinstance(pattern, (str, int)) or isinstance(pattern, bool):
        raise InventoryError("%s: a host name is text, not %r" % (where, pattern), ExitStatus.EX_DATAERR)
    if data is not None and not isinstance(data, dict):
        raise InventoryError("%s: host %s: its variables are a mapping, not %s" % (where, pattern, kind_of(data)),
                             ExitStatus.EX_DATAERR)
    names, port = expand_host(str(pattern), where)
    variables = {str(key): Value(value, where) for key, value in (data or {}).items()}
    for name in names:
        builder.add_host(group, name, port, variables, where)
