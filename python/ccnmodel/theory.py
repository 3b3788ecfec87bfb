"""The theory the validation compares with: the program's constants and
property correlations, the first-order centreline supersaturation of fully
developed flow, kappa-Koehler critical supersaturation and the diffusional
growth law, each computed here (never typed in)."""
from __future__ import annotations

import math

# The program's constants and property correlations (the theory's inputs):
# gas constant, molar masses of air (flow model) and water, heat capacity of
# air, column length and radius.
R = 8.314
M_AIR = 0.029
M_W = 0.018
CP_AIR = 1006.1
LENGTH = 0.5
RADIUS = 0.01135


def p_sat(t):
    """Saturation vapour pressure over water, Pa (Lowe and Ficke, 1974)."""
    a = (6.10779961, 0.4436518521, 0.01428945805, 0.0002650648471, 3.031240396e-06, 2.034080948e-08,
         6.136820929e-11)
    tc = t - 273.15
    return 100.0 * (a[0] + tc * (a[1] + tc * (a[2] + tc * (a[3] + tc * (a[4] + tc * (a[5] + tc * a[6]))))))


def conductivity(t):
    return 0.001 * (4.39 + 0.071 * t)


def diffusivity(p, t):
    return 1e-4 * (0.211 / (p / 101325.0)) * (t / 273.0) ** 1.94


def surface_tension(t):
    return 0.0761 - 0.000155 * (t - 273.0)


def water_density(t):
    tc = t - 273.15
    return 999.84 + 0.086 * tc - 0.0108 * tc * tc


# ------------------------------------------------- fully developed theory

def fd_reference(q_lpm, p_mbar, dt, tin=298.15):
    """First-order centreline supersaturation (%) of fully developed
    Poiseuille flow with the wall warming linearly (gradient G = dT/L): the
    centre lags the wall by 3 Q G / (8 pi a) in temperature (a = k/(rho c_p))
    and by 3 Q G / (8 pi D) in the transported vapour variable phi, so
    s = (3 Q G / 8 pi)(1/a - 1/D) d ln phi_sat/dT. Returns s for phi = c
    (molar concentration, what the program carries) and phi = w (mass or
    mole fraction at uniform pressure), at the outlet wall temperature, with
    Q the volumetric flow at the local temperature."""
    p = p_mbar * 100.0
    g = dt / LENGTH
    tw = tin + dt
    # properties at the centre, which lags the wall: three fixed-point passes
    tc = tw
    for _ in range(3):
        rho = p * M_AIR / (R * tc)
        a = conductivity(tc) / (rho * CP_AIR)
        q = q_lpm / 60000.0 * tc / tin
        tc = tw - 3 * q * g / (8 * math.pi * a)
    d = diffusivity(p, tc)
    h = 1e-3
    dlnp = (math.log(p_sat(tc + h)) - math.log(p_sat(tc - h))) / (2 * h)
    lag = 3 * q * g / (8 * math.pi) * (1 / a - 1 / d)
    return 100 * lag * (dlnp - 1 / tc), 100 * lag * dlnp


def development_length(q_lpm, p_mbar, tin=298.15):
    """U R^2 / alpha (m): the distance scale over which the temperature lag
    of the centre, zero at the inlet, grows to its fully developed value
    (the time R^2/alpha of radial conduction, travelled at the mean
    velocity U)."""
    rho = p_mbar * 100.0 * M_AIR / (R * tin)
    a = conductivity(tin) / (rho * CP_AIR)
    u = q_lpm / 60000.0 / (math.pi * RADIUS ** 2)
    return u * RADIUS ** 2 / a


# ------------------------------------------------------- Koehler theory

def critical_supersaturation(d_dry_nm, kappa, t, diameter=False):
    """Critical supersaturation (%) of kappa-Koehler theory: the maximum over
    the wet diameter D of S_eq = exp(A/D) / (1 + kappa/((D/Dd)^3 - 1)), A =
    4 M_w sigma / (R T rho_w), found by golden-section search in ln D."""
    dd = d_dry_nm * 1e-9
    a = 4 * M_W * surface_tension(t) / (R * t * water_density(t))

    def seq(d):
        return math.exp(a / d) / (1 + kappa / ((d / dd) ** 3 - 1))
    lo, hi = math.log(dd * 1.0001), math.log(dd * 1e4)
    g = (math.sqrt(5) - 1) / 2
    for _ in range(200):
        m1, m2 = hi - g * (hi - lo), lo + g * (hi - lo)
        if seq(math.exp(m1)) < seq(math.exp(m2)):
            lo = m1
        else:
            hi = m2
    dc = math.exp(0.5 * (lo + hi))
    return (100 * (seq(dc) - 1), dc) if diameter else 100 * (seq(dc) - 1)


# the growth law's constants: molar masses of water and air, kg/mol
M_W_GROWTH = 0.01802
M_AIR_GROWTH = 0.02897


def latent_heat(t):
    return 2.5e6 * (273.15 / t) ** (0.167 + 0.000367 * t)


def growth_law_terms(t, p, alpha=1.0, alpha_t=1.0):
    """The diffusional growth law of a droplet of diameter D without Kelvin
    and solute terms: D dD/dt (1 + b/(a D)) = s / a, that is
    (a D + b) dD/dt = s with s the supersaturation (fraction). a = F_d + F_k
    of Maxwell's law (vapour diffusion and heat conduction), b their
    gas-kinetic corrections (the flux limited by the mean free path over
    alpha). Integrated at constant s over dt: a/2 (D1^2 - D0^2) + b (D1 - D0)
    = s dt; the D-squared law when b = 0."""
    rhow = water_density(t)
    dhv = latent_heat(t)
    dv = diffusivity(p, t)
    ka = conductivity(t)
    rhoa = p * M_AIR_GROWTH / (R * t)
    ad = rhow * R * t / (4 * p_sat(t) * dv * M_W_GROWTH)
    ak = rhow * dhv * (dhv * M_W_GROWTH / (R * t) - 1) / (4 * ka * t)
    b = (ad * 2 * dv * math.sqrt(2 * math.pi * M_W_GROWTH / (R * t)) / alpha
         + ak * 2 * ka * math.sqrt(2 * math.pi * M_AIR_GROWTH / (R * t)) / (alpha_t * rhoa * CP_AIR))
    return ad + ak, b


def _centre_temperature(q_lpm, p_mbar, dt, x, tin=298.15):
    """Centreline temperature at x: the wall's linear rise less the fully
    developed lag of the centre."""
    p = p_mbar * 100.0
    tw = tin + dt * x / LENGTH
    rho = p * M_AIR / (R * tw)
    a = conductivity(tw) / (rho * CP_AIR)
    q = q_lpm / 60000.0 * tw / tin
    return tw - 3 * q * (dt / LENGTH) / (8 * math.pi * a)
