// Upper-tail probabilities of test statistics (Boost.Math distributions).
// None of them throws: arguments outside a distribution's domain give NaN.
#pragma once

// 1 - CDF of the F distribution with (df1, df2) degrees of freedom at F.
// NaN when df1 <= 0, df2 <= 0 or F is not finite; 1 for F <= 0.
double pf(double F, int df1, int df2);

// Two-sided probability 2 * (1 - CDF(|t|)) of Student's t with df degrees
// of freedom. NaN when df <= 0 or t is NaN; 0 for an infinite t.
double pt(double t, int df);

// Upper tail of the chi-square distribution with one degree of freedom.
// NaN for a NaN x; 1 for x <= 0; 0 for an infinite x.
double pchi(double x);
