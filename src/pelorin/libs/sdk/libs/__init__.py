"""SDK helper libraries."""
