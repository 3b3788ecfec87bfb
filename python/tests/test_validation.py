"""The fast subset of the validation against theory (make validate runs the
whole set): every check within its tolerance, and the references right
where theory gives them in closed form."""
import pytest

from ccnmodel import validation
from conftest import EXE


def test_fast_validation_passes(tmp_path):
    topics, failed, path = validation.run_all(fast=True, outdir=tmp_path, exe=str(EXE))
    assert not failed, [(c.case, c.model, c.reference) for c in failed]
    checked = [c for t in topics for c in t.checks if c.tolerance is not None]
    assert len(checked) >= 3
    text = path.read_text()
    for title in ("Fully developed centreline supersaturation", "Scaling of the fully developed supersaturation",
                  "Grid convergence", "Activation threshold", "Droplet growth against the large-droplet limit", "Imposed velocity profile against velocity solving",
                  "Water vapour balance with depletion", "The vapour variable"):
        assert f"## {title}" in text, title
    # the mass-fraction form is checked against its own formula, and its
    # field removes exactly the sink it is given
    names = [c.case for c in checked]
    assert any("w carried (VAPFRAC=T), against φ = w" in n for n in names)
    assert any("solved velocity, w carried: outlet flux" in n for n in names)
    for png in ("validation-fully-developed.png", "validation-grid.png", "validation-velocity.png"):
        assert (tmp_path / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"]({png})" in text


def test_fully_developed_reference_scales_as_theory_says():
    s1, w1 = validation.fd_reference(0.5, 1000, 1.0)
    s2, _ = validation.fd_reference(1.0, 1000, 1.0)
    s3, _ = validation.fd_reference(0.5, 1000, 2.0)
    assert s2 == pytest.approx(2 * s1, rel=0.01)      # linear in Q (the centre lags a little more)
    assert s3 == pytest.approx(2 * s1, rel=0.05)      # linear in dT to first order
    # d ln c_sat/dT = d ln p_sat/dT - 1/T: the mass-fraction form is larger
    assert w1 / s1 == pytest.approx(1 / (1 - 1 / (298.15 * 0.06)), rel=0.02)
    assert validation.development_length(1.0, 1000) == pytest.approx(2 * validation.development_length(0.5, 1000))
