// Physical properties of moist air and liquid water used by both the chamber
// flow model and the droplet growth law: one home for each correlation, with
// its unit and its source. Each is written exactly as the models have always
// evaluated it (operand order included), so results keep their bits.
#pragma once

#include <cmath>

namespace phys {

// Specific heat capacity of air at constant pressure, J/(kg K).
constexpr double CP_AIR = 1006.1;

// Latent heat of vaporisation of water, J/kg, t in K:
// 2.5e6 (273.15/T)^(0.167 + 3.67e-4 T) (Seinfeld and Pandis, Atmospheric
// Chemistry and Physics); 2.44e6 J/kg at 298 K.
inline double latent_heat(double t) { return 2.5e6 * std::pow(273.15 / t, 0.167 + 0.000367 * t); }

// Diffusivity of water vapour in air, m2/s, p in Pa, t in K:
// 0.211 cm2/s (T/273 K)^1.94 (1 atm / p) (Pruppacher and Klett,
// Microphysics of Clouds and Precipitation, eq. 13.3).
inline double vapour_diffusivity(double p, double t) { return 1e-4 * (0.211 / (p / 101325.0)) * std::pow(t / 273.0, 1.94); }

// Thermal conductivity of air, W/(m K), t in K: 1e-3 (4.39 + 0.071 T)
// (Seinfeld and Pandis); 0.0255 W/(m K) at 298 K.
inline double air_conductivity(double t) { return 0.001 * (4.39 + 0.071 * t); }

// Density of liquid water, kg/m3, t in K: a quadratic fit in Celsius,
// 999.84 + 0.086 t - 0.0108 t^2, for about 0 to 40 degC.
inline double water_density(double t) {
    double tc = t - 273.15;
    return 999.84 + 0.086 * tc - 0.0108 * tc * tc;
}

}  // namespace phys
