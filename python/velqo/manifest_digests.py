"""A stored run manifest checked against its own configuration digest.

manifest.json records the configuration digest of the run beside the fields it
covers. The digest is recomputed here from those fields, by the same code that
wrote it (RunManifest.configuration_digest), so a field edited after the run,
of a wrong type, or removed, is told apart from a run made elsewhere.
"""

import math

import _velqo

# The fields of the build a run was made with, as manifest.json's "build" names them.
BUILD_KEYS = (
    "compiler_id",
    "compiler_version",
    "cxx_flags",
    "build_type",
    "system_name",
    "system_processor",
    "git_sha",
)
# The text fields the digest covers: (key path, ...) in the document's layout.
_TEXTS = (
    ("velqo_core_version",),
    ("schema_version",),
    ("run", "integrator"),
    *(("build", key) for key in BUILD_KEYS),
    *(("build", key) for key in ("libc_id", "libc_version", "maths", "maths_fingerprint")),
)
_AGENT_TEXTS = ("name", "tier", "params_digest")
_LARGEST_SEED = 2**64 - 1
# Manifests written before there were revisions have none: their runs are R1.
_REVISION_BEFORE_REVISIONS = 1
_REVISIONS = sorted(int(revision) for revision in _velqo.Revision.__members__.values())


class ManifestFieldError(ValueError):
    """A stored manifest whose fields cannot be what its run wrote: one line says why."""


def check(manifest, file):
    """Raises ManifestFieldError unless every field the configuration digest of MANIFEST
    (a parsed manifest.json, read from FILE) covers is there, of its type, and gives
    the digest it records. Returns the notes to print beside the verdict."""
    notes = []
    build = manifest.get("build")
    if isinstance(build, dict) and "model_revision" not in build:
        notes.append(
            f"{file.name} records no build.model_revision: read as "
            f"{_REVISION_BEFORE_REVISIONS}, as manifests written before there were revisions"
        )
    _steps(manifest, file)
    recorded = _text(manifest, ("configuration_digest",), file)
    recomputed = configuration_digest(manifest, file)
    if recomputed != recorded:
        raise ManifestFieldError(
            f"{file} was changed after its run: its fields give configuration digest "
            f"{recomputed}, but it records {recorded}; it cannot say what was run"
        )
    return notes


def configuration_digest(manifest, file):
    """The configuration digest the fields of MANIFEST give, by the code that wrote it;
    ManifestFieldError for a field that is missing or of the wrong type."""
    fields = {path[-1]: _text(manifest, path, file) for path in _TEXTS}
    fields["dt"] = _finite_number(manifest, ("run", "dt"), file)
    fields["master_seed"] = _seed(manifest, ("run", "master_seed"), file)
    fields["agents"] = [
        _velqo.AgentManifest(
            **{key: _text(manifest, ("agents", index, key), file) for key in _AGENT_TEXTS},
            seed=_seed(manifest, ("agents", index, "seed"), file),
        )
        for index in range(len(manifest.get("agents", [])))
    ]
    build = manifest.get("build")
    if isinstance(build, dict) and "model_revision" not in build:
        fields["model_revision"] = _REVISION_BEFORE_REVISIONS
    else:
        fields["model_revision"] = _revision(manifest, file)
    _contact_fields(manifest, file, fields)
    return _velqo.RunManifest(**fields).configuration_digest()


def _contact_fields(manifest, file, fields):
    """The contact settings and the bodies of a run with contact; a run without writes
    none of them (and its digest covers none)."""
    run = manifest.get("run")
    if not (isinstance(run, dict) and "contact" in run):
        return
    fields["contact"] = _text(manifest, ("run", "contact"), file)
    fields["restitution"] = _finite_number(manifest, ("run", "restitution"), file)
    fields["contact_friction"] = _finite_number(manifest, ("run", "contact_friction"), file)
    fields["agents"] = [
        _velqo.AgentManifest(
            name=agent.name,
            tier=agent.tier,
            params_digest=agent.params_digest,
            seed=agent.seed,
            body_length=_finite_number(manifest, ("agents", index, "body_length"), file),
            body_width=_finite_number(manifest, ("agents", index, "body_width"), file),
        )
        for index, agent in enumerate(fields["agents"])
    ]


def _value(manifest, path, file):
    value = manifest
    for key in path:
        if isinstance(key, int):
            value = value[key]  # the agents are a list of dicts, checked before
        elif isinstance(value, dict) and key in value:
            value = value[key]
        else:
            raise ManifestFieldError(
                f"{file} has no {_shown(path)}, which its configuration digest covers"
            )
    return value


def _text(manifest, path, file):
    value = _value(manifest, path, file)
    if not isinstance(value, str):
        raise ManifestFieldError(
            f"{file}: {_shown(path)} is {_described(value)}; it must be a text"
        )
    return value


def _finite_number(manifest, path, file):
    value = _value(manifest, path, file)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ManifestFieldError(
            f"{file}: {_shown(path)} is {_described(value)}; it must be a finite number"
        )
    return float(value)


def _seed(manifest, path, file):
    value = _value(manifest, path, file)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= _LARGEST_SEED:
        raise ManifestFieldError(
            f"{file}: {_shown(path)} is {_described(value)}; it must be an integer from 0 "
            f"to 2^64 - 1"
        )
    return value


def _steps(manifest, file):
    # Not covered by the digest, but compared: a run directory always records it.
    _seed(manifest, ("run", "steps"), file)


def _revision(manifest, file):
    path = ("build", "model_revision")
    value = _value(manifest, path, file)
    if isinstance(value, bool) or not isinstance(value, int) or value not in _REVISIONS:
        known = " or ".join(str(revision) for revision in _REVISIONS)
        raise ManifestFieldError(
            f"{file}: {_shown(path)} is {_described(value)}; it must be the integer {known}"
        )
    return value


def _shown(path):
    text = ""
    for key in path:
        text += f"[{key}]" if isinstance(key, int) else (f".{key}" if text else key)
    return text


def _described(value):
    if isinstance(value, str):
        return f"the text {value!r}"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return f"the truth value {str(value).lower()}"
    if isinstance(value, (int, float)):
        return f"the number {value!r}"
    return f"a {'list' if isinstance(value, list) else 'table'}"
