"""velqo.torch: the native rollout's bits, torch.autograd.gradcheck in float64, the gradient as
the native adjoint, the refusals of float32 and of other devices, and the import without
PyTorch. Skipped where PyTorch cannot be imported (its CPU build exists for some CPython
versions only)."""

import subprocess
import sys

import numpy as np
import pytest
import velqo

torch = pytest.importorskip("torch")
import velqo.torch as vtorch  # noqa: E402

DT = 0.02


def problem(model, cars, steps, seed=0):
    rng = np.random.default_rng(seed)
    states0 = model.initial_states(
        rng.uniform(-2, 2, cars),
        rng.uniform(-2, 2, cars),
        rng.uniform(-3, 3, cars),
        rng.uniform(1.5, 3.5, cars),
    )
    states0[:, velqo.STATE_FIELDS.index("soc")] = 0.8
    inputs = np.stack(
        [rng.uniform(-0.1, 0.1, (cars, steps)), rng.uniform(0.0, 1.0, (cars, steps))], axis=-1
    )
    return torch.from_numpy(states0), torch.from_numpy(inputs)


def test_values_are_the_native_rollouts_bits():
    model = velqo.VehicleModel.create(velqo.Tier.L2_DoubleTrack, velqo.VehicleParams())
    states0, inputs = problem(model, 4, 6)
    expected = model.rollout(states0.numpy(), inputs.numpy(), DT)
    assert vtorch.rollout(model, states0, inputs, DT).numpy().tobytes() == expected.tobytes()
    stepped = vtorch.step(model, states0[1], inputs[1, 0], DT)
    assert stepped.numpy().tobytes() == expected[1, 1].tobytes()


@pytest.mark.parametrize("tier", [velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack])
def test_gradcheck_on_the_state_columns(tier):
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams())
    states0, inputs = problem(model, 2, 6)
    columns = torch.tensor(model.state_columns)

    def f(x, u):
        full = states0.clone()
        full[..., columns] = x
        return vtorch.rollout(model, full, u, DT)[..., columns]

    x = states0[..., columns].clone().requires_grad_()
    u = inputs.clone().requires_grad_()
    # L2 reads its wheel speeds, which are no column (a few parts in a million).
    tolerance = 1e-6 if tier == velqo.Tier.L1_Bicycle else 1e-4
    assert torch.autograd.gradcheck(f, (x, u), eps=1e-6, atol=tolerance, rtol=tolerance)


def test_gradient_is_the_native_adjoint():
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states0, inputs = problem(model, 3, 10)
    weights = torch.from_numpy(np.random.default_rng(4).normal(size=(3, 11, 28)))
    s, u = states0.clone().requires_grad_(), inputs.clone().requires_grad_()
    (weights * vtorch.rollout(model, s, u, DT)).sum().backward()
    expected = model.rollout_vjp(states0.numpy(), inputs.numpy(), DT, weights.numpy())
    assert s.grad.numpy().tobytes() == expected[0].tobytes()
    assert u.grad.numpy().tobytes() == expected[1].tobytes()


def test_refusals_say_what_to_do():
    model = velqo.VehicleModel.create(velqo.Tier.L1_Bicycle, velqo.VehicleParams())
    states0, inputs = problem(model, 2, 3)
    with pytest.raises(ValueError, match=r"states0 must be float64, not torch.float32; .*double"):
        vtorch.rollout(model, states0.float(), inputs, DT)
    with pytest.raises(ValueError, match=r"inputs must be a torch.Tensor, not ndarray"):
        vtorch.rollout(model, states0, inputs.numpy(), DT)
    with pytest.raises(ValueError, match=r"inputs is on meta; .* \.cpu\(\)"):
        vtorch.rollout(model, states0, inputs.to("meta"), DT)
    with pytest.raises(ValueError, match=r"rollout\(\): dt must be a finite time step"):
        vtorch.rollout(model, states0, inputs, -1.0)


def test_import_velqo_never_imports_torch_and_a_missing_torch_names_the_extra():
    quiet = "import sys, velqo; print('torch' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", quiet], capture_output=True, text=True)
    assert result.stdout.strip() == "False", result.stderr
    missing = "import sys; sys.modules['torch'] = None; import velqo.torch"
    result = subprocess.run([sys.executable, "-c", missing], capture_output=True, text=True)
    assert result.stderr.strip().splitlines()[-1] == (
        "ImportError: velqo.torch needs PyTorch: install the extra with pip install 'velqo[torch]'"
    )
