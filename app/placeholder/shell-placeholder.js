// Shows which route the shell served this page for, so a reload on any path
// can be told apart from a fresh start.
document.getElementById('shell-route').textContent = 'Route: ' + location.pathname;
document.documentElement.dataset.shellPlaceholder = 'ready';
