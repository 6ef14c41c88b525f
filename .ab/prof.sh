set -x
ip link add dev vcan0 type vcan; ip link set vcan0 up
B=/work/wt/bridge/build
$B/can_bench responder vcan0 > /dev/null &
sleep 1
cd /work/wt/bridge
export KIV_BUILD=$B
PYTHONPATH=$B/py/cpython strace -f -c -o /work/wt/bridge/.ab/strace-cpy.txt /usr/bin/python3 bench/measure.py kiv-upload vcan0 1000
PYTHONPATH=$B/py/cpython perf record -F 1000 -g -o /work/wt/bridge/.ab/perf-cpy.data /usr/bin/python3 bench/measure.py kiv-upload vcan0 2000
PYTHONPATH=$B/py/pypy perf record -F 1000 -g -o /work/wt/bridge/.ab/perf-pypy.data /usr/bin/pypy3 bench/measure.py kiv-upload vcan0 2000
/usr/bin/python3 bench/measure.py pycan-exchange vcan0 
strace -f -c -o /work/wt/bridge/.ab/strace-pycan.txt /usr/bin/python3 bench/measure.py pycan-exchange vcan0 1000
