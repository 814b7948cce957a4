#ifndef FASTCLUSTER_FASTCLUSTER_H
#define FASTCLUSTER_FASTCLUSTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Agglomerative clustering of `n` points of `dim` doubles (row-major in `x`)
 * under centroid linkage with Euclidean distance.
 *
 * Input row i is node i; the cluster made by the k-th merge is node n + k.
 * On success with n >= 2 the routine writes 4 * (n - 1) values to `out`, one
 * row per merge in merge order: the smaller merged node number, the larger,
 * the distance between the two centroids, and the number of points in the
 * new cluster (all as doubles). Rows are not sorted by distance. Nothing is
 * written unless the whole computation succeeds.
 *
 * Status:
 *   0   success (also n = 0 and n = 1, which write nothing)
 *   1   `x` or `out` is null, or `dim` is 0 with n > 0
 *   2   n or `dim` is 2^31 or more, or (n - 1) * dim is 2^32 or more
 *   3   `outLen` (in values) is below 4 * n - 4
 *   4   working storage could not be allocated
 *   5   a distance was NaN, or another standard exception
 *   255 any other failure
 */
int fastcluster_compute_centroid_linkage(const double* x, size_t n, size_t dim, double* out, size_t outLen);

#ifdef __cplusplus
}
#endif

#endif
