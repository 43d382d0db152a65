// Package parallel runs a benchmark's many clients at once.
package parallel

import "sync"

// Run runs f(0..n-1), at most width calls at a time, and returns when all have returned.
func Run(n, width int, f func(i int)) {
	sem := make(chan struct{}, width)
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		sem <- struct{}{}
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			defer func() { <-sem }()
			f(i)
		}(i)
	}
	wg.Wait()
}
