#!/usr/bin/python3
"""Writes a raw image as a qcow2 (version 2) image, holding only the clusters
with data, so that a guest's writes elsewhere make the image allocate. It
shares no code with the device model, whose reading of it is under test.
    raw_to_qcow2.py <raw image> <qcow2 image>"""
import struct
import sys

CLUSTER_BITS = 16
CLUSTER = 1 << CLUSTER_BITS
COPIED = 1 << 63  # the cluster's refcount is 1: it may be written in place


def main(raw_path, qcow2_path):
    data = open(raw_path, 'rb').read()
    size = len(data)
    clusters = -(-size // CLUSTER)
    l2_entries = CLUSTER // 8
    l1_size = -(-clusters // l2_entries)
    # Header, refcount table, one refcount block, L1 table, then the L2
    # tables and the data clusters.
    l1_offset = 3 * CLUSTER
    next_cluster = 2 + -(-(l1_size * 8) // CLUSTER)  # the L1 table's last cluster
    l1 = [0] * l1_size
    l2 = [[0] * l2_entries for _ in range(l1_size)]
    body = []
    for index in range(l1_size):
        next_cluster += 1
        l1[index] = next_cluster * CLUSTER | COPIED
    for n in range(clusters):
        chunk = data[n * CLUSTER:(n + 1) * CLUSTER].ljust(CLUSTER, b'\0')
        if chunk.count(0) == CLUSTER:
            continue
        next_cluster += 1
        l2[n // l2_entries][n % l2_entries] = next_cluster * CLUSTER | COPIED
        body.append(chunk)
    used = next_cluster + 1
    if used > CLUSTER // 2:
        sys.exit('raw_to_qcow2: the image needs more than one refcount block')

    header = struct.pack('>4sIQIIQIIQQIIQ', b'QFI\xfb', 2, 0, 0, CLUSTER_BITS, size, 0,
                         l1_size, l1_offset, CLUSTER, 1, 0, 0)
    refcount_table = struct.pack('>Q', 2 * CLUSTER)
    refcount_block = struct.pack('>%dH' % used, *([1] * used))
    l1_table = struct.pack('>%dQ' % l1_size, *l1)
    with open(qcow2_path, 'wb') as out:
        for part in (header, refcount_table, refcount_block, l1_table):
            out.write(part.ljust(-(-len(part) // CLUSTER) * CLUSTER, b'\0'))
        for table in l2:
            out.write(struct.pack('>%dQ' % l2_entries, *table))
        for chunk in body:
            out.write(chunk)


if __name__ == '__main__':
    main(*sys.argv[1:])
